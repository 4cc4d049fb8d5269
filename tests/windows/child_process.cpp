#include "windows/child_process.hpp"

#include <thread>

#include "platform/windows/win32.hpp"

#include "platform/platform.hpp"

namespace quillon::testing {

namespace {

using platform::win::UniqueHandle;

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// The write end is inherited by the child; the read end stays ours alone.
Pipe inheritablePipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ::CreatePipe(&read, &write, &inherit, 0);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

void drain(UniqueHandle from, std::string& into) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(from.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

std::string withoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

}  // namespace

std::filesystem::path builtExecutable() {
  return platform::pathFromUtf8(platform::executableFolder()).parent_path() / L"quillon-addin-srv.exe";
}

std::optional<Finished> runToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) {
  std::wstring commandLine = L"\"" + program.native() + L"\"";
  for (const auto& argument : arguments) commandLine += L" \"" + platform::pathFromUtf8(argument).native() + L"\"";

  Pipe out = inheritablePipe();
  Pipe err = inheritablePipe();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out.write.get();
  startup.hStdError = err.write.get();
  PROCESS_INFORMATION process{};
  const auto started = std::chrono::steady_clock::now();
  const BOOL created = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  // Our copies of the write ends must go, or the readers never see the end of the output.
  out.write.reset();
  err.write.reset();
  if (!created) return std::nullopt;
  UniqueHandle thread(process.hThread);
  UniqueHandle child(process.hProcess);

  Finished finished;
  std::thread outReader(drain, std::move(out.read), std::ref(finished.out));
  std::thread errReader(drain, std::move(err.read), std::ref(finished.err));
  const bool ended = ::WaitForSingleObject(child.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  finished.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!ended) ::TerminateProcess(child.get(), 99);
  DWORD code = 0;
  ::GetExitCodeProcess(child.get(), &code);
  outReader.join();
  errReader.join();
  if (!ended) return std::nullopt;
  finished.exitCode = code;
  finished.out = withoutCarriageReturns(finished.out);
  finished.err = withoutCarriageReturns(finished.err);
  return finished;
}

}  // namespace quillon::testing
