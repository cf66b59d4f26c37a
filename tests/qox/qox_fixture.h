#pragma once
// Shared by the transfer manager's in-process tests: the string tables, the
// options file, and the tray window with the main dialog over a FakeTray,
// boxes answered by a ScriptedModal.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "common/TessaroCommandLineInfo.h"
#include "common/kvMessage.h"
#include "testing/ui/FakeTray.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"

class CKelvaneQoxDlg;
class CKelvaneQoxTrayWnd;
class CTransportFileEntry;

namespace qoxtest {

// The options file of the test process ($XDG_CONFIG_HOME/Tessaro/TessaroQox.ini).
std::string OptionsPath();
void WriteOptions(const std::string& text);
std::string ReadOptions();

}  // namespace qoxtest

class QoxWindowTest : public ui::UiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tray window over a FakeTray that reports a tray or none, and the
  // main dialog for a download request; OnInitDialog when `init`, after
  // which the start reply's timer is stopped.
  void Open(bool hasTray, bool init = true);
  // Open, then the scheduler ticks only when a test fires it, so that the
  // test's rows keep their states.
  void OpenQuiet();
  // The dialog's teardown and the tray window's, as the program ends.
  void Close();

  // A row without an exchanger in that status, active and listed; the list
  // owns it.
  CTransportFileEntry* AddRow(int direction, int status);
  // Selects the lines of these rows only.
  void Select(std::initializer_list<const CTransportFileEntry*> rows);

  // The boxes asked so far.
  size_t BoxCount() const;
  ui::ModalQuestion Box(size_t index) const;

  ui::ScriptedModal modal_;
  std::optional<ui::ScopedModal> scope_;
  std::unique_ptr<CkvMessage> message_;
  CTessaroCommandLineInfo info_;
  std::unique_ptr<ui::FakeTray> tray_;
  std::unique_ptr<CKelvaneQoxTrayWnd> trayWnd_;
  std::unique_ptr<CKelvaneQoxDlg> dlg_;
};
