// The registry hive as it is kept on disk: a tree of keys and values encoded in one file with
// a header (magic, version, content length, CRC-32 of the content), replaced atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ntdef.h>

namespace sim::reg {

struct HiveValue {
    std::wstring name;  // empty: the key's default value
    ULONG type = 0;
    std::vector<uint8_t> data;
};

struct HiveKey {
    std::wstring name;
    std::vector<HiveValue> values;
    std::vector<HiveKey> subkeys;
};

// Limits a file may not exceed; anything beyond them is damage, not data.
constexpr size_t kHiveMaxNameChars = 16383;
constexpr size_t kHiveMaxDepth = 512;

uint32_t Crc32(const uint8_t* bytes, size_t size);

std::vector<uint8_t> EncodeHive(const HiveKey& root);
// False with *error saying what is wrong when the bytes are not a whole, intact hive.
bool DecodeHive(const std::vector<uint8_t>& file, HiveKey* root, std::string* error);

enum class FileRead { Ok, Missing, Failed };
FileRead ReadHiveFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
// Writes <path>.tmp, flushes it to the disk and renames it over <path>: whoever reads the
// file later finds either the old hive or the new one, whole.
bool WriteHiveFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace sim::reg
