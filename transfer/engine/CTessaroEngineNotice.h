#pragma once
// The engine's user notices (the boxes of the upload file entries): one
// interface that the transfer manager plugs into its message boxes, set once
// per process. Without one a notice is only logged. Tests set a recorder and
// clear it again.

#include <cstdint>
#include <string>

class CTessaroEngineNotice {
 public:
  // The style of a box with an OK button only.
  static constexpr uint32_t kStyleOk = 0;
  // The caption of the engine's boxes: the program's name.
  static constexpr std::u16string_view kCaption = u"TessaroQox";

  virtual ~CTessaroEngineNotice() = default;
  // Shows the text and returns once the user has seen it. Called on the
  // thread that builds the rows (the user-interface thread).
  virtual void Show(const std::u16string& text, const std::u16string& caption, uint32_t style) = 0;

  // The process's notice sink; null: log only. The sink must outlive every
  // notice given while it is set.
  static void Set(CTessaroEngineNotice* notice);
  static CTessaroEngineNotice* Get();

  // Logs the text at INFO and hands it to the sink, if one is set.
  static void Notify(const std::u16string& text, uint32_t style = kStyleOk);
};
