#pragma once
// Multi-file streams of the acceleration role.
//
// Gather (client to server): the WRITE blocks carry, in stream order, a
// 20-byte child block header (u32 16, u32 child id, u64 offset in the
// child file, u32 length; big-endian) before each piece of a child's data,
// and an end header (length 0; top bit set when the client abandoned the
// child) after each child. Blocks arrive in any order; the stream is
// parsed as soon as it is whole from the start.
//
// Scatter and find (server to client): the stream is laid out when the
// session opens. Scatter: for every accepted child in index order, its
// data in headed pieces, then its end header. Find: for every file and
// folder under the named folder (sorted by name, each folder before its
// contents), a header with a file-describing extension (attributes, three
// FILETIME values, size, a reserved value and the relative name in UTF-8),
// the first piece of data, then further headed pieces.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace peer::streams {

inline constexpr uint32_t kHeaderSize = 20;
inline constexpr uint32_t kPieceSize = 1u << 20;
inline constexpr uint32_t kEndFlag = 0x80000000u;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeNormal = 0x80;
// Child statuses of an OPEN reply.
inline constexpr uint32_t kChildAccepted = 0;
inline constexpr uint32_t kChildNotFound = 2;
inline constexpr uint32_t kChildRefused = 302;

// The local file of a wire path under root, or empty when the path would
// leave it (a ".." part, a NUL) or names the root itself.
std::filesystem::path FileUnder(const std::string& root, const std::string& wirePath);

class GatherStream {
 public:
  struct Child {
    std::string name;
    std::filesystem::path file;
    bool folder = false;
    uint32_t status = kChildRefused;
    int fd = -1;
    bool ended = false;
    bool abandoned = false;
    uint64_t bytes = 0;
    uint64_t base = 0;  // the file offset of the child's first byte
  };
  // Where a child's bytes go: its file, from `base` on (the bytes before it
  // are kept; from 0 the file is emptied first).
  struct Target {
    std::filesystem::path file;
    uint64_t base = 0;
  };
  using Resolver = std::function<std::optional<Target>(const std::string& name)>;
  struct Progress {
    uint64_t bytes = 0;
    bool ended = false;
    bool abandoned = false;
  };

  ~GatherStream();
  // Takes the children named in the OPEN body (index -> wire path) and
  // opens their files below root; the statuses go back in the reply.
  void Open(const std::string& root, const std::map<uint32_t, std::string>& names);
  // The same with the files the resolver names (none: the child is refused).
  void Open(const std::map<uint32_t, std::string>& names, const Resolver& resolve);
  const std::vector<Child>& children() const { return children_; }
  // Bytes written and ends of every child, by index.
  std::vector<Progress> ChildProgress();
  // Adds the bytes of a WRITE block at its stream position and parses what
  // is whole; false (with the reason) when the stream is malformed.
  bool Add(uint64_t position, const std::string& data, std::string* error);
  // Every byte up to total arrived and every accepted child ended.
  bool Complete(uint64_t total);
  // Ends seen, in order, for the request log: index and abandoned flag.
  std::vector<std::pair<uint32_t, bool>> TakeEnds();

 private:
  bool Parse(const char* data, size_t n, std::string* error);

  std::mutex mutex_;
  std::vector<Child> children_;
  std::map<uint64_t, std::string> pending_;
  uint64_t parsed_ = 0;  // stream bytes parsed (the whole prefix)
  uint8_t header_[kHeaderSize] = {};
  uint32_t headerHave_ = 0;
  uint32_t dataLeft_ = 0;
  uint32_t child_ = 0;
  uint64_t offset_ = 0;
  bool broken_ = false;
  std::vector<std::pair<uint32_t, bool>> ends_;
};

class ScatterStream {
 public:
  struct Item {
    std::string name;  // find: relative name; scatter: wire path
    std::filesystem::path file;
    uint32_t attributes = kAttributeNormal;
    uint64_t size = 0;
    uint64_t creation = 0, access = 0, write = 0;  // FILETIME values
    uint32_t status = kChildAccepted;
  };

  // Scatter: the children of the OPEN body; statuses and sizes per child.
  void LayOutScatter(const std::string& root, const std::map<uint32_t, std::string>& names);
  // Find: the listing of the folder (or the one file) at wirePath, from
  // the item named resumePath (when found) at startOffset. An item whose
  // listed name is a key of `renames` is announced under its value.
  bool LayOutFind(const std::string& root, const std::string& wirePath,
                  const std::string& resumePath, uint64_t startOffset,
                  const std::map<std::string, std::string>& renames = {});
  const std::vector<Item>& items() const { return items_; }
  uint64_t total() const { return total_; }
  // The stream bytes [position, position + length) that exist.
  bool Read(uint64_t position, uint64_t length, std::string* out) const;

 private:
  struct Segment {
    uint64_t start = 0;
    uint64_t length = 0;
    std::string bytes;  // header bytes, or empty for file data
    size_t item = 0;
    uint64_t fileOffset = 0;
  };
  void AddBytes(std::string bytes);
  void AddData(size_t item, uint64_t fileOffset, uint64_t length);
  void AddPieces(size_t item, uint32_t id, uint64_t from, bool describeFirst);

  std::vector<Item> items_;
  std::vector<Segment> segments_;
  uint64_t total_ = 0;
};

}  // namespace peer::streams
