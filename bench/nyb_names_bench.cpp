// Adding and deleting many names in the attachment panel's upload dialog,
// through the handlers the user reaches: the Refer picker, a drop on the
// list, and the Delete button. Each path becomes an entry, is checked
// against the list for an overlapping path and for a name that is the same
// without regard to case, and is added with its row; then the rows are
// selected and deleted after the question.
//
//   BM_PickThenDelete/N: one pick of N names into the empty list (the
//   picker clears the selection), then every row selected and deleted.
//   BM_DropWithSelectionThenDelete/N: a drop of N/2 names, every second row
//   selected, a drop of the other N/2 names while that selection stays (a
//   drop keeps it; their rows fall between the selected ones), then the
//   selected rows deleted, then the rest.
//
// The names are taken every second one first and the others after, so that
// most rows are inserted between rows already there. Counters: names added
// and names deleted per second of wall time and per second of CPU time.
//
// Runs offscreen; the files are made once in a temporary folder. The
// dialog has an exchanger that is never started: no request leaves.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyb/FileUploadDlg.h"
#include "nyb/TessaroNybDoc.h"
#include "nyb/UploadFileList.h"
#include "pex/PexServerSettings.h"
#include "pex/TessaroAttachmentParameterExchanger.h"
#include "ui/CallOnUi.h"
#include "ui/Modal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder of the files, and their names: name-00000.txt and on, made
// once for the largest count.
const fs::path& Folder() {
  static fs::path folder;
  if (folder.empty()) {
    std::string pattern = (fs::temp_directory_path() / "nyb-names-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  return folder;
}

std::vector<std::u16string> Names(size_t count) {
  static std::vector<std::u16string> made;
  while (made.size() < count) {
    const std::string name = "name-" + std::to_string(100000 + made.size()).substr(1) + ".txt";
    std::ofstream(Folder() / name) << 'x';
    made.push_back(fs::path(name).u16string());
  }
  // Every second name first, then the others.
  std::vector<std::u16string> names;
  for (size_t i = 0; i < count; i += 2) names.push_back(made[i]);
  for (size_t i = 1; i < count; i += 2) names.push_back(made[i]);
  return names;
}

// Answers the pick with the names and every box with OK.
class BenchModal : public ui::Modal {
 public:
  std::optional<ui::FilesOrFolders> picked;
  int boxes = 0;

 protected:
  int askBox(const ui::ModalQuestion&) override {
    ++boxes;
    return ui::kIdOk;
  }
  std::optional<std::u16string> askFolder(const ui::ModalQuestion&) override { return {}; }
  std::optional<ui::FilesOrFolders> askPick(const ui::ModalQuestion&) override { return picked; }
  int askDialog(const ui::ModalQuestion&) override { return ui::kIdOk; }
  std::optional<ui::Credentials> askCredentials(const ui::ModalQuestion&) override { return {}; }
};

// The upload dialog with an exchanger that is never started, its list
// enabled as after the StartAttachment reply.
class Panel {
 public:
  Panel() {
    ui::detail::ResetUiCallsForTests();
    previous_ = ui::Modal::Install(&modal_);
    PexServerSettings server{.serverUrl = u"http://127.0.0.1:9/pex/",
                             .sessionId = u"sid=bench",
                             .userAgent = u"bench",
                             .language = u"en",
                             .appVersion = u"1"};
    exchanger_.reset(CTessaroAttachmentParameterExchanger::create(server, u"BENCH"));
    dialog_ = std::make_unique<CFileUploadDlg>(nullptr, exchanger_.get(), &doc_);
    dialog_->Create();
    dialog_->resize(CFileUploadDlg::TemplateSize());
    dialog_->list().setEnabled(true);
    dialog_->GetDlgItem(CFileUploadDlg::kRefer)->setEnabled(true);
  }
  ~Panel() {
    dialog_->DestroyWindow();
    dialog_.reset();
    exchanger_.reset();
    ui::Modal::Install(previous_);
    ui::detail::ResetUiCallsForTests();
  }

  CFileUploadDlg& dialog() { return *dialog_; }
  CUploadFileList& list() { return dialog_->list(); }
  BenchModal& modal() { return modal_; }

  std::vector<std::u16string> Paths(const std::vector<std::u16string>& names) const {
    std::vector<std::u16string> paths;
    for (const auto& n : names) paths.push_back((Folder() / fs::path(n)).u16string());
    return paths;
  }

  // Selects every `step`th row from the first, at once.
  void Select(int step) {
    QItemSelection selection;
    QAbstractItemModel* model = list().model();
    for (int row = 0; row < list().topLevelItemCount(); row += step) {
      selection.select(model->index(row, 0), model->index(row, model->columnCount() - 1));
    }
    list().selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  }

 private:
  BenchModal modal_;
  ui::Modal* previous_ = nullptr;
  CTessaroNybDoc doc_;
  std::unique_ptr<CTessaroAttachmentParameterExchanger> exchanger_;
  std::unique_ptr<CFileUploadDlg> dialog_;
};

// The process's CPU time, in seconds.
double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall and CPU time since it was made, added up over several spans.
struct Span {
  double wall = 0;
  double cpu = 0;
  template <class F>
  void Time(F&& step) {
    const Clock::time_point start = Clock::now();
    const double cpuStart = CpuSeconds();
    step();
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += CpuSeconds() - cpuStart;
  }
};

// Names per second of wall time (what the user waits) and of CPU time (what
// a busy machine does not distort).
void Report(benchmark::State& state, size_t count, const Span& add, const Span& del) {
  const double n = static_cast<double>(count);
  state.counters["added/s"] = n / add.wall;
  state.counters["added/cpu_s"] = n / add.cpu;
  state.counters["deleted/s"] = n / del.wall;
  state.counters["deleted/cpu_s"] = n / del.cpu;
  state.counters["add_s"] = add.wall;
  state.counters["delete_s"] = del.wall;
}

void BM_PickThenDelete(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<std::u16string> names = Names(count);
  for (auto _ : state) {
    Panel panel;
    panel.modal().picked = ui::FilesOrFolders{Folder().u16string(), names};
    Span add;
    Span del;
    add.Time([&] { panel.dialog().OnBnClickedBtnFile(); });
    if (panel.list().GetItemCount() != static_cast<int>(count) || panel.modal().boxes != 0) {
      state.SkipWithError("a name was refused");
      break;
    }
    panel.Select(1);
    del.Time([&] { panel.dialog().OnBnClickedBtnDelete(); });
    if (panel.list().GetItemCount() != 0) state.SkipWithError("a row was left");
    Report(state, count, add, del);
  }
}

void BM_DropWithSelectionThenDelete(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<std::u16string> names = Names(count);
  const size_t half = (count + 1) / 2;
  for (auto _ : state) {
    Panel panel;
    const std::vector<std::u16string> paths = panel.Paths(names);
    const std::vector<std::u16string> first(paths.begin(), paths.begin() + half);
    const std::vector<std::u16string> second(paths.begin() + half, paths.end());
    Span add;
    Span del;
    add.Time([&] { panel.dialog().OnDropFiles(first); });
    panel.Select(2);
    const int selected = static_cast<int>(panel.list().selectedItems().size());
    add.Time([&] { panel.dialog().OnDropFiles(second); });
    if (panel.list().GetItemCount() != static_cast<int>(count) || panel.modal().boxes != 0 ||
        static_cast<int>(panel.list().selectedItems().size()) != selected) {
      state.SkipWithError("a name was refused or the selection changed");
      break;
    }
    del.Time([&] { panel.dialog().OnBnClickedBtnDelete(); });
    panel.Select(1);
    del.Time([&] { panel.dialog().OnBnClickedBtnDelete(); });
    if (panel.list().GetItemCount() != 0) state.SkipWithError("a row was left");
    Report(state, count, add, del);
  }
}

// 1 000 to 50 000 names, each size once.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(5000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_PickThenDelete)->Apply(Sizes);
BENCHMARK(BM_DropWithSelectionThenDelete)->Apply(Sizes);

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
