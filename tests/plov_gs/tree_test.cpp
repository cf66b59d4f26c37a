// A folder tree up by gather and down by find against the test peer.

#include <random>

#include "plov_gs/peer_fixture.h"

namespace plovgs {
namespace {

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(gen());
  return out;
}

// Relative path -> content ("" with a trailing "/" in the name: a folder).
std::map<std::string, std::string> MakeTree() {
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 1000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "tree/d%02d/f%03d.bin", i % 10, i);
    // Sizes from 0 up, a few around the 20-byte header size.
    size_t size = i < 40 ? size_t(i) : size_t((i * 7919) % 3000);
    tree[name] = Bytes(size, uint32_t(i));
  }
  tree["tree/mid/a.dat"] = Bytes(3 * 1024 * 1024 + 1, 1001);
  tree["tree/mid/b.dat"] = Bytes(2 * 1024 * 1024, 1002);
  tree["tree/c.dat"] = Bytes(1024 * 1024 + 17, 1003);
  tree["tree/empty1/"] = "";
  tree["tree/d03/empty2/"] = "";
  return tree;
}

// Through the module table of the library loaded by absolute path, as the
// transfer manager calls it.
TEST_F(PeerFixture, TreeUpByGatherAndDownByFindArrivesByteIdentical) {
  StartPeer();
  plovtest::PlovModule module;
  ASSERT_TRUE(module.Load());
  ASSERT_TRUE(module.Startup());
  api_ = Api::FromTable(module);
  auto tree = MakeTree();
  std::vector<std::u16string> urls;
  std::vector<std::string> contents;
  for (const auto& [name, data] : tree) {
    urls.push_back(Url("up/" + name));
    contents.push_back(data);
  }
  std::vector<HANDLE> children;
  uint32_t accepted = 0;
  HANDLE gather = OpenGather(urls, &children, &accepted);
  ASSERT_NE(gather, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_EQ(accepted, urls.size());
  WriteAndConfirm(gather, children, accepted, contents);
  ASSERT_TRUE(CloseHandle(gather));
  for (const auto& [name, data] : tree) {
    fs::path p = root_ / "up" / name;
    if (name.back() == '/') {
      EXPECT_TRUE(fs::is_directory(p)) << name;
      EXPECT_TRUE(fs::is_empty(p)) << name;
    } else {
      ASSERT_TRUE(fs::is_regular_file(p)) << name;
      EXPECT_EQ(testenv::ReadFile(p), data) << name;
    }
  }

  fs::path dest = testenv::MakeDir("download");
  std::map<std::string, Found> found;
  FindInto(Url("up/tree"), dest, &found);
  for (const auto& [name, data] : tree) {
    std::string key = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    ASSERT_TRUE(found.count(key)) << key;
    const Found& f = found[key];
    fs::path local = dest / key;
    fs::path remote = root_ / "up" / key;
    EXPECT_EQ(f.writeTime, FileTimeOf(remote)) << key;
    if (name.back() == '/') {
      EXPECT_EQ(f.attributes, FILE_ATTRIBUTE_DIRECTORY) << key;
      EXPECT_TRUE(fs::is_directory(local)) << key;
    } else {
      EXPECT_EQ(f.size, data.size()) << key;
      EXPECT_EQ(testenv::ReadFile(local), data) << key;
    }
  }
  // The folders of the tree are listed too, the entry first.
  EXPECT_TRUE(found.count("tree"));
  EXPECT_EQ(found["tree/d07"].attributes, FILE_ATTRIBUTE_DIRECTORY);
  module.Cleanup();
  EXPECT_TRUE(module.FreeTable());
}

}  // namespace
}  // namespace plovgs
