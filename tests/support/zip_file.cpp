/*
 * Assembles an uncompressed ZIP archive in memory and writes it in one go. One pass over the
 * entries fills two strings side by side: the local headers with their data, and the central
 * directory that points back at them. The directory is then appended, followed by the end record
 * that locates it.
 */
#include "support/zip_file.h"

#include <errno.h>

#include <cstdint>
#include <fstream>

namespace testing_support {
namespace {

void AppendLe16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void AppendLe32(std::string& out, uint32_t v) {
  AppendLe16(out, v & 0xffff);
  AppendLe16(out, v >> 16);
}

// The CRC-32 that ZIP uses (reflected, polynomial 0xEDB88320).
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xffffffff;
  for (unsigned char b : bytes) {
    crc ^= b;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The fields a local header and a central directory entry share: version
// needed, flags, method (stored), time, date, CRC, sizes, name length.
void AppendCommon(std::string& out, const std::string& name, const std::string& data) {
  AppendLe16(out, 10);
  AppendLe16(out, 0);
  AppendLe16(out, 0);
  AppendLe16(out, 0);
  AppendLe16(out, (1 << 5) | 1);  // 1980-01-01
  AppendLe32(out, Crc32(data));
  // Compressed and uncompressed size, equal because the data is stored as it is.
  AppendLe32(out, static_cast<uint32_t>(data.size()));
  AppendLe32(out, static_cast<uint32_t>(data.size()));
  AppendLe16(out, static_cast<uint32_t>(name.size()));
  AppendLe16(out, 0);  // extra field length
}

}  // namespace

common::Status WriteStoredZip(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string zip;
  std::string directory;
  for (const auto& [name, data] : entries) {
    // Taken before the local header is appended, as the directory needs its start: after a first
    // entry "a.txt" of 3 bytes, the second begins at 30 + 5 + 3 = 38.
    const uint32_t offset = static_cast<uint32_t>(zip.size());
    AppendLe32(zip, 0x04034b50);
    AppendCommon(zip, name, data);
    zip += name;
    zip += data;
    AppendLe32(directory, 0x02014b50);
    AppendLe16(directory, 20);  // made by
    AppendCommon(directory, name, data);
    AppendLe16(directory, 0);  // comment length
    AppendLe16(directory, 0);  // disk
    AppendLe16(directory, 0);  // internal attributes
    AppendLe32(directory, 0);  // external attributes
    AppendLe32(directory, offset);
    directory += name;
  }
  // Must be read before the directory is appended, while the size of zip is still where the
  // directory will start.
  const uint32_t directory_offset = static_cast<uint32_t>(zip.size());
  zip += directory;
  AppendLe32(zip, 0x06054b50);
  AppendLe16(zip, 0);
  AppendLe16(zip, 0);
  // The entry count goes in twice: for this disk, then for the whole archive.
  AppendLe16(zip, static_cast<uint32_t>(entries.size()));
  AppendLe16(zip, static_cast<uint32_t>(entries.size()));
  AppendLe32(zip, static_cast<uint32_t>(directory.size()));
  AppendLe32(zip, directory_offset);
  AppendLe16(zip, 0);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << zip;
  out.close();
  if (!out) return common::Error::System("write " + path, errno != 0 ? errno : EIO);
  return {};
}

}  // namespace testing_support
