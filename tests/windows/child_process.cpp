#include "windows/child_process.hpp"

#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/platform.hpp"

namespace quillon::testing {

namespace {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

Pipe inheritablePipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  ::CreatePipe(&pipe.read, &pipe.write, &inherit, 0);
  ::SetHandleInformation(pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

void drain(HANDLE from, std::string& into) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
  ::CloseHandle(from);
}

std::string withoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

}  // namespace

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
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  PROCESS_INFORMATION process{};
  const auto started = std::chrono::steady_clock::now();
  const BOOL created = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  ::CloseHandle(out.write);
  ::CloseHandle(err.write);
  if (!created) {
    ::CloseHandle(out.read);
    ::CloseHandle(err.read);
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);

  Finished finished;
  std::thread outReader(drain, out.read, std::ref(finished.out));
  std::thread errReader(drain, err.read, std::ref(finished.err));
  const bool ended = ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  finished.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!ended) ::TerminateProcess(process.hProcess, 99);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  outReader.join();
  errReader.join();
  if (!ended) return std::nullopt;
  finished.exitCode = code;
  finished.out = withoutCarriageReturns(finished.out);
  finished.err = withoutCarriageReturns(finished.err);
  return finished;
}

}  // namespace quillon::testing
