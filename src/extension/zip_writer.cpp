#include "extension/zip_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <zlib.h>

namespace quillon {

namespace {

constexpr std::uint16_t kVersionNeeded = 20;  // 2.0: deflate
constexpr std::uint16_t kMethodDeflate = 8;

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

struct DosTime {
  std::uint16_t time;
  std::uint16_t date;
};

DosTime dosTime(const std::tm& when) {
  const int year = std::clamp(when.tm_year + 1900, 1980, 2107);
  return DosTime{
      static_cast<std::uint16_t>((when.tm_hour << 11) | (when.tm_min << 5) | (when.tm_sec / 2)),
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((when.tm_mon + 1) << 5) | when.tm_mday),
  };
}

// Raw deflate (no zlib header or trailer): the ZIP records carry the sizes and the CRC themselves.
std::expected<std::string, Error> deflateRaw(std::string_view content) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(makeError("deflateInit2 failed"));
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::unexpected(makeError("deflate did not finish"));
  return out;
}

// The fields the local header and the central directory entry share, in the same order in both.
struct EntryFields {
  DosTime stamp;
  std::uint32_t crc;
  std::uint32_t compressedSize;
  std::uint32_t size;
  std::uint32_t nameSize;
};

void putEntry(std::string& out, const EntryFields& entry) {
  put16(out, kVersionNeeded);
  put16(out, 0);  // flags
  put16(out, kMethodDeflate);
  put16(out, entry.stamp.time);
  put16(out, entry.stamp.date);
  put32(out, entry.crc);
  put32(out, entry.compressedSize);
  put32(out, entry.size);
  put16(out, entry.nameSize);
  put16(out, 0);  // extra field length
}

void putCentralDirectoryEntry(std::string& out, const EntryFields& entry, std::string_view name) {
  put32(out, 0x02014b50);      // central directory header
  put16(out, kVersionNeeded);  // made by: MS-DOS compatible, 2.0
  putEntry(out, entry);
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, 0);  // offset of the local header
  out += name;
}

void putEndOfCentralDirectory(std::string& out, std::uint32_t directoryOffset, std::uint32_t directorySize) {
  put32(out, 0x06054b50);  // end of central directory
  put16(out, 0);           // this disk
  put16(out, 0);           // the disk the directory starts on
  put16(out, 1);           // entries on this disk
  put16(out, 1);           // entries in all
  put32(out, directorySize);
  put32(out, directoryOffset);
  put16(out, 0);  // comment length
}

}  // namespace

std::expected<std::string, Error> zipSingleEntry(std::string_view name, std::string_view content,
                                                 const std::tm& modified) {
  // Without ZIP64 records every size and offset must fit 32 bits; the manifest is a few hundred bytes.
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max() / 2;
  if (content.size() > kLimit || name.size() > 0xFFFF) return std::unexpected(makeError("zip entry too large"));
  auto data = deflateRaw(content);
  if (!data) return std::unexpected(data.error());

  const EntryFields entry{
      dosTime(modified),
      static_cast<std::uint32_t>(
          crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))),
      static_cast<std::uint32_t>(data->size()),
      static_cast<std::uint32_t>(content.size()),
      static_cast<std::uint32_t>(name.size()),
  };
  std::string archive;
  put32(archive, 0x04034b50);  // local file header
  putEntry(archive, entry);
  archive += name;
  archive += *data;
  const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
  putCentralDirectoryEntry(archive, entry, name);
  putEndOfCentralDirectory(archive, directoryOffset, static_cast<std::uint32_t>(archive.size()) - directoryOffset);
  return archive;
}

}  // namespace quillon
