// Adding many names to the attachment panel's upload list, one by one, the
// way the Refer picker and a drop add them: each path becomes an entry, is
// checked against the list for an overlapping path and for a name that is
// the same without regard to case, and is added with its row. "folded" is
// the list's own same-name test (Unicode case folding, each name folded
// once, when it is added); "ascii" runs the same steps with an ASCII
// case-insensitive comparison of the names in its place, and "foldEach"
// with a Unicode comparison that folds both names at every comparison, for
// reference. The same-name test of the N-th name compares it
// with N-1 names, so the test is what grows with the square of N.
//
// Runs offscreen; the files are made once in a temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nyb/UploadFileEntry.h"
#include "nyb/UploadFileList.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

enum class SameName { kFolded, kAscii, kFoldEach };

// The files to add: name-00000.txt and on, made once for the largest count.
const std::vector<std::u16string>& Paths(size_t count) {
  static std::vector<std::u16string> paths;
  static fs::path folder;
  if (folder.empty()) {
    std::string pattern = (fs::temp_directory_path() / "nyb-names-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  while (paths.size() < count) {
    const std::string name = "name-" + std::to_string(100000 + paths.size()).substr(1) + ".txt";
    std::ofstream(folder / name) << 'x';
    paths.push_back((folder / name).u16string());
  }
  return paths;
}

// A same-name test over the list's entries with another comparison.
template <bool (*Equal)(std::u16string_view, std::u16string_view)>
bool SameNameBy(const CUploadFileList& list, const nyb::CUploadFileEntry& entry) {
  for (int i = list.GetItemCount() - 1; i >= 0; --i) {
    if (Equal(list.GetFileEntryAt(i)->m_csName, entry.m_csName)) return true;
  }
  return false;
}

bool HasSameName(const CUploadFileList& list, const nyb::CUploadFileEntry& entry, SameName how) {
  switch (how) {
    case SameName::kFolded:
      return list.FindSameName(entry) != nullptr;
    case SameName::kAscii:
      return SameNameBy<platform::EqualsNoCaseAscii>(list, entry);
    case SameName::kFoldEach:
      return SameNameBy<platform::EqualsNoCase>(list, entry);
  }
  return false;
}

void AddNames(benchmark::State& state, SameName sameName) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<std::u16string> paths(Paths(count).begin(), Paths(count).begin() + count);
  for (auto _ : state) {
    CUploadFileList list(nullptr);
    list.Setup(nullptr);
    list.StopCounting();
    size_t added = 0;
    for (std::u16string path : paths) {
      auto entry = std::make_shared<nyb::CUploadFileEntry>(path, u"");
      if (list.FindOverlapping(*entry)) continue;
      if (HasSameName(list, *entry, sameName)) continue;
      list.AddFileEntry(entry);
      ++added;
    }
    if (added != count) state.SkipWithError("a name was refused");
    state.PauseTiming();
    list.DeleteAllFileEntries(1);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AddNamesFolded(benchmark::State& state) { AddNames(state, SameName::kFolded); }
void BM_AddNamesAscii(benchmark::State& state) { AddNames(state, SameName::kAscii); }
void BM_AddNamesFoldEach(benchmark::State& state) { AddNames(state, SameName::kFoldEach); }

BENCHMARK(BM_AddNamesFolded)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddNamesAscii)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddNamesFoldEach)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
