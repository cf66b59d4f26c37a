#pragma once
// The environment mode of Modal (see UiEnvironment.h): nothing is shown;
// answers come from the script, and every question is written to the
// transcript with its answer. A question with no answer left answers Cancel
// and is marked "unscripted"; a box with only OK needs no answer.

#include "ui/Modal.h"

namespace ui {

class EnvironmentModal : public Modal {
 public:
  EnvironmentModal(UiScript& script, Transcript& transcript)
      : script_(script), transcript_(transcript) {}

 protected:
  int askBox(const ModalQuestion& q) override;
  std::optional<std::u16string> askFolder(const ModalQuestion& q) override;
  std::optional<FilesOrFolders> askPick(const ModalQuestion& q) override;
  int askDialog(const ModalQuestion& q) override;
  std::optional<Credentials> askCredentials(const ModalQuestion& q) override;

 private:
  void record(const ModalQuestion& q, nlohmann::ordered_json answer, bool unscripted);
  UiScript& script_;
  Transcript& transcript_;
};

}  // namespace ui
