/*
 * Packs many files into one byte stream of headed blocks, and unpacks such streams back into
 * files. GatherStream takes incoming blocks at any stream position and buffers them until they
 * join up. It then parses headers and writes each child's data into a file resolved from its wire
 * name. ScatterStream lays out a stream as an ordered list of segments, each either literal header
 * bytes or a range of a file, for a set of named children (scatter) or for a directory tree
 * (find). Read serves any byte range from those segments. FileUnder maps every wire path under a
 * root.
 */
#include "testing/peer/role_acceleration_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "plov/wire/plov_codec.h"

namespace peer::streams {

namespace fs = std::filesystem;
using plov::codec::PutU32;
using plov::codec::PutU64;

namespace {

// 100 ns ticks from 1601 to 1970.
constexpr uint64_t kFileTimeEpoch = 116444736000000000ull;

// Converts a POSIX timespec to 100 ns ticks counted from 1601; e.g. tv_sec 1 and tv_nsec 250 give
// kFileTimeEpoch + 10000002, since nanoseconds are truncated to whole ticks.
uint64_t FileTime(const struct timespec& t) {
  return kFileTimeEpoch + uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100;
}

// Fills a kHeaderSize block with the header length (16 plus the size of any extension that
// follows), the child id, the byte offset within the item and the length word, which is zero for
// an end marker; bytes past offset 20 stay zero.
std::string Header(uint32_t id, uint64_t offset, uint32_t lengthWord, uint32_t extension = 0) {
  std::string h(kHeaderSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  PutU32(p, 16 + extension);
  PutU32(p + 4, id);
  PutU64(p + 8, offset);
  PutU32(p + 16, lengthWord);
  return h;
}

// Uses lstat, so a symbolic link is seen as itself and refused rather than followed. Directories
// get size zero, and the creation time is filled from the modification time.
bool Describe(const fs::path& file, ScatterStream::Item& item) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    item.attributes = kAttributeDirectory;
    item.size = 0;
  } else if (S_ISREG(st.st_mode)) {
    item.attributes = kAttributeNormal;
    item.size = uint64_t(st.st_size);
  } else {
    return false;  // links and devices are not served
  }
  item.file = file;
  item.creation = FileTime(st.st_mtim);
  item.access = FileTime(st.st_atim);
  item.write = FileTime(st.st_mtim);
  return true;
}

// The entries of a folder sorted by name, each folder before its contents.
void List(const fs::path& folder, const std::string& prefix,
          std::vector<ScatterStream::Item>& out) {
  // Errors opening the folder go into ec and are ignored, so an unreadable folder just adds no
  // entries.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  // Plain byte-order sorting makes the listing repeatable, so a resumed find that starts at a
  // matched name skips the same earlier entries each time.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    ScatterStream::Item item;
    if (!Describe(folder / name, item)) continue;
    item.name = prefix + "/" + name;
    bool isFolder = item.attributes == kAttributeDirectory;
    out.push_back(item);
    // Recursing right after pushing the folder puts its contents directly after it, depth first.
    if (isFolder) List(folder / name, item.name, out);
  }
}

}  // namespace

// Splits the wire path on both '/' and '\\' and drops empty and "." parts; any ".." part or
// embedded NUL yields an empty path. The loop runs one step past the end with a virtual '/' so the
// last part is flushed. An empty result also covers a path naming the root itself: with root "/r",
// "a/./b" gives "/r/a/b", while "./" gives empty.
fs::path FileUnder(const std::string& root, const std::string& wirePath) {
  if (root.empty()) return {};
  fs::path out = root;
  std::string part;
  for (size_t i = 0; i <= wirePath.size(); ++i) {
    char c = i < wirePath.size() ? wirePath[i] : '/';
    if (c == '/' || c == '\\') {
      if (part == "..") return {};
      if (!part.empty() && part != ".") out /= part;
      part.clear();
    } else if (c == '\0') {
      return {};
    } else {
      part += c;
    }
  }
  return out == fs::path(root) ? fs::path{} : out;
}

// --- Gather ------------------------------------------------------------------

GatherStream::~GatherStream() {
  for (auto& c : children_)
    if (c.fd >= 0) ::close(c.fd);
}

// Every name resolves under root with base zero, so each file is written from its start and
// truncated on open.
void GatherStream::Open(const std::string& root, const std::map<uint32_t, std::string>& names) {
  Open(names, [&root](const std::string& name) -> std::optional<Target> {
    fs::path file = FileUnder(root, name);
    if (file.empty()) return std::nullopt;  // a name that would leave the root
    return Target{file, 0};
  });
}

// Children are indexed by the map keys, so the vector is sized to the largest key plus one, and
// keys missing from the map are never marked accepted here. A name ending in a separator is a
// folder and is only created. A non-zero base keeps the file but cuts it to base bytes so writing
// resumes there. A child stays unaccepted whenever resolution, directory creation, opening or
// truncation fails.
void GatherStream::Open(const std::map<uint32_t, std::string>& names, const Resolver& resolve) {
  std::lock_guard lock(mutex_);
  uint32_t count = names.empty() ? 0 : names.rbegin()->first + 1;
  children_.assign(count, Child{});
  for (const auto& [index, name] : names) {
    Child& c = children_[index];
    c.name = name;
    std::optional<Target> target = resolve(name);
    if (!target) continue;
    c.file = target->file;
    c.base = target->base;
    std::error_code ec;
    c.folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (c.folder) {
      fs::create_directories(c.file, ec);
      if (!ec) c.status = kChildAccepted;
      continue;
    }
    fs::create_directories(c.file.parent_path(), ec);
    c.fd = ::open(c.file.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (c.base == 0 ? O_TRUNC : 0), 0600);
    if (c.fd >= 0 && c.base > 0 && ::ftruncate(c.fd, off_t(c.base)) != 0) {
      ::close(c.fd);
      c.fd = -1;
    }
    if (c.fd >= 0) c.status = kChildAccepted;
  }
}

std::vector<GatherStream::Progress> GatherStream::ChildProgress() {
  std::lock_guard lock(mutex_);
  std::vector<Progress> out;
  out.reserve(children_.size());
  for (const Child& c : children_) out.push_back({c.bytes, c.ended, c.abandoned});
  return out;
}

// Blocks lying wholly before parsed_ are duplicates and are ignored. Others go into pending_,
// where a later block at the same position replaces the earlier one. Each pending block that
// starts at or before parsed_ is then parsed from its first unparsed byte and erased, so
// out-of-order arrivals are applied in stream order. A parse failure breaks the stream for all
// later calls.
bool GatherStream::Add(uint64_t position, const std::string& data, std::string* error) {
  std::lock_guard lock(mutex_);
  if (broken_) {
    *error = "gather stream already refused";
    return false;
  }
  if (position + data.size() <= parsed_) return true;  // a repeated block
  pending_[position] = data;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= parsed_;
       it = pending_.erase(it)) {
    uint64_t skip = parsed_ - it->first;
    if (skip >= it->second.size()) continue;
    if (!Parse(it->second.data() + skip, it->second.size() - skip, error)) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

// When dataLeft_ is zero, bytes build a header in header_, which may span calls through
// headerHave_; otherwise they are the current child's data. parsed_ advances with every byte
// consumed.
bool GatherStream::Parse(const char* data, size_t n, std::string* error) {
  size_t at = 0;
  while (at < n) {
    if (dataLeft_ == 0) {
      uint32_t take = std::min<uint32_t>(kHeaderSize - headerHave_, uint32_t(n - at));
      std::memcpy(header_ + headerHave_, data + at, take);
      headerHave_ += take;
      at += take;
      parsed_ += take;
      if (headerHave_ < kHeaderSize) break;
      headerHave_ = 0;
      uint32_t headerLength = plov::codec::GetU32(header_);
      child_ = plov::codec::GetU32(header_ + 4);
      offset_ = plov::codec::GetU64(header_ + 8);
      uint32_t word = plov::codec::GetU32(header_ + 16);
      // A header must carry no extension and name a child that is accepted and not yet ended.
      if (headerLength != 16 || child_ >= children_.size() ||
          children_[child_].status != kChildAccepted || children_[child_].ended) {
        *error = "unexpected child block header for child " + std::to_string(child_);
        return false;
      }
      Child& c = children_[child_];
      // A length of zero, ignoring kEndFlag, ends the child, and the flag marks it abandoned: a
      // word equal to kEndFlag alone abandons it, while a word of zero ends it normally.
      if ((word & ~kEndFlag) == 0) {
        c.ended = true;
        c.abandoned = (word & kEndFlag) != 0;
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        // An abandoned file is incomplete: it is not kept.
        if (c.abandoned && !c.folder) {
          std::error_code ec;
          fs::remove(c.file, ec);
        }
        ends_.emplace_back(child_, c.abandoned);
        continue;
      }
      if (c.folder) {
        *error = "data for a folder child " + std::to_string(child_);
        return false;
      }
      // offset_ is relative to the child's base, so data lands at base + offset_.
      dataLeft_ = word & ~kEndFlag;
      continue;
    }
    uint32_t take = std::min<uint32_t>(dataLeft_, uint32_t(n - at));
    Child& c = children_[child_];
    // A short or failed pwrite, including one on fd -1, fails the whole stream.
    if (::pwrite(c.fd, data + at, take, off_t(c.base + offset_)) != ssize_t(take)) {
      *error = "cannot write " + c.file.string();
      return false;
    }
    offset_ += take;
    c.bytes += take;
    dataLeft_ -= take;
    at += take;
    parsed_ += take;
  }
  return true;
}

// Done only when at least total bytes are parsed, no header or data block is half read, and every
// accepted child has seen its end header.
bool GatherStream::Complete(uint64_t total) {
  std::lock_guard lock(mutex_);
  if (parsed_ < total || dataLeft_ != 0 || headerHave_ != 0) return false;
  for (const auto& c : children_)
    if (c.status == kChildAccepted && !c.ended) return false;
  return true;
}

// Hands over the (child, abandoned) pairs that Parse recorded, in arrival order.
std::vector<std::pair<uint32_t, bool>> GatherStream::TakeEnds() {
  std::lock_guard lock(mutex_);
  return std::move(ends_);
}

// --- Scatter and find ----------------------------------------------------------

void ScatterStream::AddBytes(std::string bytes) {
  // Segments are appended back to back from the running total_, which keeps segments_ sorted by
  // start for the binary search in Read.
  Segment s;
  s.start = total_;
  s.length = bytes.size();
  s.bytes = std::move(bytes);
  total_ += s.length;
  segments_.push_back(std::move(s));
}

// A data segment holds no bytes; an empty bytes field is what tells Read to read the item's file
// from fileOffset.
void ScatterStream::AddData(size_t item, uint64_t fileOffset, uint64_t length) {
  Segment s;
  s.start = total_;
  s.length = length;
  s.item = item;
  s.fileOffset = fileOffset;
  total_ += length;
  segments_.push_back(std::move(s));
}

// The item's data from `from` in headed pieces; with describeFirst the
// first header carries the item's description (a find stream).
void ScatterStream::AddPieces(size_t index, uint32_t id, uint64_t from, bool describeFirst) {
  // Splits the rest of the item into pieces of at most kPieceSize, each behind a header. The
  // do-while runs at least once, so a find item of size zero, or one resumed at its end, still
  // gets its describing header with length zero.
  const Item& item = items_[index];
  uint64_t at = from;
  bool first = true;
  do {
    uint32_t piece = uint32_t(std::min<uint64_t>(kPieceSize, item.size - at));
    if (first && describeFirst) {
      // The extension holds the attributes, three file times, the size and a zero word, followed
      // by the name bytes with no terminator; the header's first word counts all of it.
      std::string ext(44, '\0');
      auto* p = reinterpret_cast<uint8_t*>(ext.data());
      PutU32(p, item.attributes);
      PutU64(p + 4, item.creation);
      PutU64(p + 12, item.access);
      PutU64(p + 20, item.write);
      PutU64(p + 28, item.size);
      PutU64(p + 36, 0);
      ext += item.name;
      AddBytes(Header(id, at, piece, uint32_t(ext.size())) + ext);
    } else if (piece > 0) {
      AddBytes(Header(id, at, piece));
    }
    if (piece > 0) AddData(index, at, piece);
    at += piece;
    first = false;
  } while (at < item.size);
}

// Items mirror the name indices, as in GatherStream::Open. Names outside the root are refused,
// while missing, unsupported or directory entries stay not found. Each accepted item becomes its
// pieces followed by an end header, whose offset is the item's size and whose length is zero.
void ScatterStream::LayOutScatter(const std::string& root,
                                  const std::map<uint32_t, std::string>& names) {
  uint32_t count = names.empty() ? 0 : names.rbegin()->first + 1;
  items_.assign(count, Item{});
  for (const auto& [index, name] : names) {
    Item& item = items_[index];
    item.name = name;
    item.status = kChildNotFound;
    fs::path file = FileUnder(root, name);
    if (file.empty()) {
      item.status = kChildRefused;
      continue;
    }
    if (Describe(file, item) && item.attributes != kAttributeDirectory)
      item.status = kChildAccepted;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (items_[i].status != kChildAccepted) continue;
    if (items_[i].size > 0) AddPieces(i, i, 0, false);
    AddBytes(Header(i, items_[i].size, 0));
  }
}

// Lists a folder followed by its sorted tree, or a single file, with names starting at base's own
// file name. A matching resumePath starts the stream at that item, with its data from startOffset
// capped at its size; an unmatched resumePath starts from the top. Renames apply after matching,
// so resumePath uses the listed names. Ids are renumbered from zero over the items kept.
bool ScatterStream::LayOutFind(const std::string& root, const std::string& wirePath,
                               const std::string& resumePath, uint64_t startOffset,
                               const std::map<std::string, std::string>& renames) {
  fs::path base = FileUnder(root, wirePath);
  if (base.empty()) return false;
  Item top;
  if (!Describe(base, top)) return false;
  std::string entry = base.filename().string();
  std::vector<Item> all;
  if (top.attributes == kAttributeDirectory) {
    top.name = entry;
    all.push_back(top);
    List(base, entry, all);
  } else {
    top.name = entry;
    all.push_back(top);
  }
  size_t from = 0;
  uint64_t offset = 0;
  if (!resumePath.empty()) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].name == resumePath) {
        from = i;
        offset = std::min(startOffset, all[i].size);
        break;
      }
  }
  items_.assign(all.begin() + long(from), all.end());
  for (Item& item : items_) {
    if (auto it = renames.find(item.name); it != renames.end()) item.name = it->second;
  }
  for (size_t i = 0; i < items_.size(); ++i) AddPieces(i, uint32_t(i), i == 0 ? offset : 0, true);
  return true;
}

// Returns the bytes in [position, position+length), clipped to total_; a range starting at or past
// the end gives an empty result and true. upper_bound finds the first segment starting after
// position, and stepping back gives the one containing it. Consecutive data segments of one item
// share one open file. A file that cannot be opened, or a short read, returns false, and out then
// ends with the unfilled space.
bool ScatterStream::Read(uint64_t position, uint64_t length, std::string* out) const {
  out->clear();
  uint64_t end = std::min(total_, position + length);
  if (position >= end) return true;
  auto it = std::upper_bound(segments_.begin(), segments_.end(), position,
                             [](uint64_t p, const Segment& s) { return p < s.start; });
  if (it != segments_.begin()) --it;
  int fd = -1;
  size_t fdItem = size_t(-1);
  bool ok = true;
  for (; it != segments_.end() && it->start < end && ok; ++it) {
    uint64_t from = std::max(position, it->start);
    uint64_t to = std::min(end, it->start + it->length);
    if (from >= to) continue;
    if (!it->bytes.empty()) {
      out->append(it->bytes, size_t(from - it->start), size_t(to - from));
      continue;
    }
    if (fdItem != it->item) {
      if (fd >= 0) ::close(fd);
      fd = ::open(items_[it->item].file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      fdItem = it->item;
    }
    size_t have = out->size();
    out->resize(have + size_t(to - from));
    ssize_t n = fd < 0 ? -1
                       : ::pread(fd, out->data() + have, size_t(to - from),
                                 off_t(it->fileOffset + (from - it->start)));
    ok = n == ssize_t(to - from);
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace peer::streams
