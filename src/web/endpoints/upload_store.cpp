#include "web/endpoints/upload_store.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "web/endpoints/header_parameters.hpp"
#include "web/endpoints/multipart_parser.hpp"

namespace quillon::web {

namespace {

constexpr std::size_t kReadSize = 256 * 1024;

// The part of the name after its last "/" or "\", so the file lands directly in the tenant folder.
std::string finalNameElement(const std::string& name) {
  const auto separator = name.find_last_of("/\\");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// The temporary files of the uploads in flight, so that a stop can remove them.
class InFlight {
 public:
  void add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }
  void remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  bool holds(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }
  void discardAll() {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths_) platform::removeFile(path);
    paths_.clear();
  }

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

InFlight& uploadsInFlight() {
  static InFlight* registry = new InFlight();  // never destroyed: upload threads outlive static destruction
  return *registry;
}

// The tenant folders this process has cleared of what ended processes left: each at the start, or, if it
// could not be read then (a share not yet reachable at boot, a folder created later), before the first
// upload into it.
class Sweeps {
 public:
  void sweepOnce(const std::filesystem::path& folder) {
    {
      std::lock_guard lock(mutex_);
      if (!swept_.insert(folder).second) return;
    }
    if (platform::lookAtFolder(folder).state != platform::FolderState::Folder) {
      std::lock_guard lock(mutex_);
      swept_.erase(folder);
      return;
    }
    // Uploads into the folder go on meanwhile; their files are registered before they are created.
    (void)platform::removeLeftoverTemporaries(folder, [](const std::filesystem::path& path) {
      return uploadsInFlight().holds(path);
    });
  }

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> swept_;
};

Sweeps& sweeps() {
  static Sweeps* done = new Sweeps();  // never destroyed: upload threads outlive static destruction
  return *done;
}

// Removes the file it names unless it was committed: a failed upload leaves nothing behind.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) { uploadsInFlight().add(path_); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    uploadsInFlight().remove(path_);
    if (!committed_) platform::removeFile(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// Streams the first part named "file" that carries a file name into a new file in the tenant folder.
class FileSink final : public MultipartHandler {
 public:
  explicit FileSink(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<bool, Error> onPartBegin(const PartHeaders& headers) override {
    if (taken_) return false;
    const HeaderValue disposition = parseHeaderValue(headers.field("content-disposition"));
    if (disposition.parameter("name") != "file") return false;
    auto name = partFileName(disposition);
    if (!name || name->empty()) return false;
    taken_ = true;
    sentName_ = *name;
    const std::string stored = finalNameElement(*name);
    // A name of the temporary files' pattern would be taken for a leftover at the next start and removed,
    // and could stand for another upload's temporary file (in any case, on Windows).
    if (!platform::isPlainFileName(stored) || platform::isTemporarySiblingName(asciiLower(stored))) {
      return std::unexpected(makeError("refused file name", ErrorKind::RefusedName));
    }
    destination_ = platform::fileInFolder(folder_, stored);
    // Replacing through an alias would overwrite a file of another name.
    if (platform::namesAnotherFile(destination_)) {
      return std::unexpected(makeError("refused file name", ErrorKind::RefusedName));
    }
    temporary_.emplace(platform::temporarySibling(destination_));
    auto file = platform::OutputFile::createNew(temporary_->path(), 0666);
    if (!file) return std::unexpected(ofFileSystem(file.error()));
    file_.emplace(std::move(*file));
    return true;
  }

  std::expected<void, Error> onPartData(std::string_view bytes) override { return ofFileSystem(file_->write(bytes)); }

  std::expected<void, Error> onPartEnd() override {
    // On the disk before the rename, so the destination never names a file that is not all there. The file
    // stays open for the rename, which on Windows goes through its handle.
    if (auto flushed = file_->flushToDisk(); !flushed) return ofFileSystem(flushed);
    written_ = true;
    return {};
  }

  // Renames the complete file over the destination, the new name on the disk before this returns; until
  // then the old one stays as it was.
  std::expected<void, Error> commit() {
    if (!written_) return std::unexpected(makeError("the form has no file field \"file\""));
    if (auto replaced = file_->replace(destination_); !replaced) return ofFileSystem(replaced);
    temporary_->commit();
    return ofFileSystem(file_->close());
  }

  const std::string& sentName() const { return sentName_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path destination_;
  std::optional<TemporaryFile> temporary_;
  std::optional<platform::OutputFile> file_;
  std::string sentName_;
  bool taken_ = false;
  bool written_ = false;

  // What the file refused is the file system's failure, unlike a client that went away or sent no file: of
  // the kind the system gave it (a full disk, a denied access), else of the file system's in general.
  static Error ofFileSystem(Error error) {
    if (error.kind == ErrorKind::Other) error.kind = ErrorKind::FileSystem;
    return error;
  }
  static std::expected<void, Error> ofFileSystem(std::expected<void, Error> result) {
    if (!result) return std::unexpected(ofFileSystem(std::move(result.error())));
    return result;
  }
};

// Read buffers, lent to one upload at a time: an allocation per upload only beyond the few kept, and never
// zeroed, since each read overwrites what it hands on. Not one per thread: MinGW's emulated thread-local
// storage runs such an object's destructor on storage already reused, when a connection's thread ends.
class ReadBuffers {
 public:
  class Lent {
   public:
    Lent(ReadBuffers& owner, std::unique_ptr<char[]> buffer) : owner_(owner), buffer_(std::move(buffer)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { owner_.giveBack(std::move(buffer_)); }
    [[nodiscard]] std::span<char> span() const { return {buffer_.get(), kReadSize}; }

   private:
    ReadBuffers& owner_;
    std::unique_ptr<char[]> buffer_;
  };

  Lent lend() { return Lent(*this, take()); }

 private:
  // A few uploads at a time keep their buffers; a burst beyond gives its extra memory back.
  static constexpr std::size_t kKept = 8;

  std::unique_ptr<char[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        auto buffer = std::move(kept_.back());
        kept_.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kReadSize);
  }

  void giveBack(std::unique_ptr<char[]> buffer) {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> kept_;
};

ReadBuffers& readBuffers() {
  static auto* buffers = new ReadBuffers();  // never destroyed: upload threads outlive static destruction
  return *buffers;
}

std::expected<void, Error> readForm(Exchange& exchange, MultipartParser& parser, FileSink& sink) {
  const ReadBuffers::Lent lent = readBuffers().lend();
  const std::span<char> buffer = lent.span();
  for (;;) {
    auto got = exchange.readBody(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return parser.finish();
    if (auto fed = parser.feed(std::string_view(buffer.data(), *got), sink); !fed) return fed;
  }
}

}  // namespace

std::expected<std::filesystem::path, Error> storageFolder(const std::string& configured) {
  return platform::resolveFolder(configured, platform::executableFolder());
}

StoredUpload storeUpload(Exchange& exchange, std::string_view boundary, std::filesystem::path folder) {
  sweeps().sweepOnce(folder);
  MultipartParser parser{std::string(boundary)};
  FileSink sink(std::move(folder));
  // A refused name ends the read with an error, so nothing of it is committed.
  auto read = readForm(exchange, parser, sink);
  auto stored = read ? sink.commit() : read;
  return {std::move(stored), sink.sentName()};
}

void removeLeftoverUploads(const std::vector<StorageConfig>& storages) {
  std::set<std::filesystem::path> folders;
  for (const auto& storage : storages) {
    if (storage.Path.empty()) continue;
    if (auto folder = storageFolder(storage.Path)) folders.insert(std::move(*folder));
  }
  for (const auto& folder : folders) sweeps().sweepOnce(folder);
}

void discardUploadsInFlight() { uploadsInFlight().discardAll(); }

}  // namespace quillon::web
