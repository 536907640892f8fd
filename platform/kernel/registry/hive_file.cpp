#include "registry/hive_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim::reg {
namespace {

// File layout, every number a little-endian u32:
//   header:  magic "KZHV", version, content length, CRC-32 of the content
//   content: the root key, where
//     key   = name, value count, values..., subkey count, subkeys...
//     value = name, type, data length, data bytes
//     name  = character count, characters (one u32 each)
constexpr uint8_t kMagic[4] = {'K', 'Z', 'H', 'V'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 16;
constexpr size_t kMinKeyBytes = 12;    // empty name, no values, no subkeys
constexpr size_t kMinValueBytes = 12;  // empty name, type, no data
constexpr size_t kReadChunk = 65536;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutName(std::vector<uint8_t>& out, const std::wstring& name) {
    PutU32(out, static_cast<uint32_t>(name.size()));
    for (wchar_t c : name) PutU32(out, static_cast<uint32_t>(c));
}

void PutKey(std::vector<uint8_t>& out, const HiveKey& key) {
    PutName(out, key.name);
    PutU32(out, static_cast<uint32_t>(key.values.size()));
    for (const HiveValue& v : key.values) {
        PutName(out, v.name);
        PutU32(out, v.type);
        PutU32(out, static_cast<uint32_t>(v.data.size()));
        out.insert(out.end(), v.data.begin(), v.data.end());
    }
    PutU32(out, static_cast<uint32_t>(key.subkeys.size()));
    for (const HiveKey& sub : key.subkeys) PutKey(out, sub);
}

uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads the content with every length checked against what is left; the first problem
// found is kept as the error, with its offset in the file.
class Reader {
public:
    Reader(const uint8_t* begin, const uint8_t* end, size_t fileOffset)
        : begin_(begin), pos_(begin), end_(end), fileOffset_(fileOffset) {}

    bool Key(HiveKey* key, size_t depth) {
        if (depth > kHiveMaxDepth)
            return Fail("keys nested deeper than " + std::to_string(kHiveMaxDepth));
        uint32_t count = 0;
        if (!Name(&key->name) || !Count(&count, kMinValueBytes, "value count")) return false;
        key->values.resize(count);
        for (HiveValue& v : key->values) {
            uint32_t length = 0;
            if (!Name(&v.name) || !U32(&v.type) || !U32(&length)) return false;
            if (length > Left())
                return Fail("value data length " + std::to_string(length) + " out of range");
            v.data.assign(pos_, pos_ + length);
            pos_ += length;
        }
        if (!Count(&count, kMinKeyBytes, "subkey count")) return false;
        key->subkeys.resize(count);
        for (HiveKey& sub : key->subkeys)
            if (!Key(&sub, depth + 1)) return false;
        return true;
    }

    bool AtEnd() const { return pos_ == end_; }
    size_t Offset() const { return fileOffset_ + static_cast<size_t>(pos_ - begin_); }
    const std::string& Error() const { return error_; }
    bool Fail(const std::string& what) {
        error_ = what + " at offset " + std::to_string(Offset());
        return false;
    }

private:
    size_t Left() const { return static_cast<size_t>(end_ - pos_); }

    bool U32(uint32_t* v) {
        if (Left() < 4) return Fail("content ends inside a record");
        *v = GetU32(pos_);
        pos_ += 4;
        return true;
    }

    // A count of records that each take at least `minBytes`: more than fit is damage.
    bool Count(uint32_t* count, size_t minBytes, const char* what) {
        if (!U32(count)) return false;
        if (*count > Left() / minBytes)
            return Fail(std::string(what) + " " + std::to_string(*count) + " out of range");
        return true;
    }

    bool Name(std::wstring* name) {
        uint32_t chars = 0;
        if (!U32(&chars)) return false;
        if (chars > kHiveMaxNameChars || chars > Left() / 4)
            return Fail("name length " + std::to_string(chars) + " out of range");
        name->resize(chars);
        for (uint32_t i = 0; i < chars; ++i, pos_ += 4)
            (*name)[i] = static_cast<wchar_t>(GetU32(pos_));
        return true;
    }

    const uint8_t* begin_;
    const uint8_t* pos_;
    const uint8_t* end_;
    size_t fileOffset_;
    std::string error_;
};

std::string ErrnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

uint32_t Crc32(const uint8_t* bytes, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> EncodeHive(const HiveKey& root) {
    std::vector<uint8_t> content;
    PutKey(content, root);
    std::vector<uint8_t> file(kMagic, kMagic + sizeof(kMagic));
    PutU32(file, kVersion);
    PutU32(file, static_cast<uint32_t>(content.size()));
    PutU32(file, Crc32(content.data(), content.size()));
    file.insert(file.end(), content.begin(), content.end());
    return file;
}

bool DecodeHive(const std::vector<uint8_t>& file, HiveKey* root, std::string* error) {
    if (file.size() < kHeaderBytes) {
        *error = "truncated: " + std::to_string(file.size()) + " bytes, shorter than the header";
        return false;
    }
    if (std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0) {
        *error = "bad magic";
        return false;
    }
    uint32_t version = GetU32(&file[4]);
    if (version != kVersion) {
        *error = "unsupported version " + std::to_string(version);
        return false;
    }
    size_t length = GetU32(&file[8]);
    size_t held = file.size() - kHeaderBytes;
    if (length != held) {
        *error = (length > held ? "truncated: header announces "
                                : "content length mismatch: header announces ") +
                 std::to_string(length) + " content bytes, the file holds " + std::to_string(held);
        return false;
    }
    const uint8_t* content = file.data() + kHeaderBytes;
    if (Crc32(content, length) != GetU32(&file[12])) {
        *error = "checksum mismatch";
        return false;
    }
    Reader reader(content, content + length, kHeaderBytes);
    HiveKey decoded;
    if (!reader.Key(&decoded, 0)) {
        *error = reader.Error();
        return false;
    }
    if (!reader.AtEnd()) {
        reader.Fail("bytes after the root key");
        *error = reader.Error();
        return false;
    }
    *root = std::move(decoded);
    return true;
}

FileRead ReadHiveFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return FileRead::Missing;
        *error = ErrnoText("cannot open", path);
        return FileRead::Failed;
    }
    bytes->clear();
    for (;;) {
        size_t have = bytes->size();
        bytes->resize(have + kReadChunk);
        ssize_t n = ::read(fd, bytes->data() + have, kReadChunk);
        bytes->resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = ErrnoText("cannot read", path);
            ::close(fd);
            return FileRead::Failed;
        }
        if (n == 0) break;
    }
    ::close(fd);
    return FileRead::Ok;
}

bool WriteHiveFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = ErrnoText("cannot create", tmp);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = ErrnoText("cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The new file must be on the disk before it replaces the old one.
    if (::fsync(fd) != 0) {
        *error = ErrnoText("cannot flush", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = ErrnoText("cannot rename over", path);
        ::unlink(tmp.c_str());
        return false;
    }
    // And the rename itself, so that a crash after a save does not bring the old hive back.
    int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace sim::reg
