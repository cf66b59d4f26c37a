#pragma once
// The single entry through which the scheduler gets a transfer for a row: it
// hands the row to the uploader or downloader factory by the row's
// direction. Each factory has one process-wide instance; tests replace an
// instance with their own (set, then restore the one they got back).

class CTessaroTransfer;
class CTransportFileEntry;

class CTessaroTransferFactory {
 public:
  virtual ~CTessaroTransferFactory() = default;

  // The process's factory (the built-in one unless a test set another).
  static CTessaroTransferFactory* GetInstance();
  // Replaces the instance; null restores the built-in one. Returns the
  // instance that was set before.
  static CTessaroTransferFactory* SetInstance(CTessaroTransferFactory* factory);

  // The transfer for the row, or null (no row, a direction that is neither
  // upload nor download, or a factory that could not build one). Runs on the
  // user-interface thread.
  virtual CTessaroTransfer* Create(CTransportFileEntry* row);
};

// The factory of the uploads' transfers: a CTessaroUploader from the row's
// settings and file entries. The entries are checked once more against the
// registered uploads before anything is opened; unregistered ones join the
// row's refused paths. Null only without a row (or its settings).
class CTessaroUploaderFactory {
 public:
  virtual ~CTessaroUploaderFactory() = default;
  // The built-in factory unless a test set another.
  static CTessaroUploaderFactory* GetInstance();
  // Replaces the instance; null restores the built-in one. Returns the
  // instance that was set before.
  static CTessaroUploaderFactory* SetInstance(CTessaroUploaderFactory* factory);
  virtual CTessaroTransfer* Create(CTransportFileEntry* row);
};

// The factory of the downloads' transfers: a CTessaroDownloader from the
// row's settings, save folder, message and data paths. Null only without a
// row (or its settings).
class CTessaroDownloaderFactory {
 public:
  virtual ~CTessaroDownloaderFactory() = default;
  // The built-in factory unless a test set another.
  static CTessaroDownloaderFactory* GetInstance();
  // Replaces the instance; null restores the built-in one. Returns the
  // instance that was set before.
  static CTessaroDownloaderFactory* SetInstance(CTessaroDownloaderFactory* factory);
  virtual CTessaroTransfer* Create(CTransportFileEntry* row);
};
