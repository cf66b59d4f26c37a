// What a start reply's declared file counts give a row and its entries: the
// reader takes counts up to 4294967295, so they are added in 64 bits and
// what the row and an entry hold is capped at the largest int.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/kvRegisteredUploads.h"
#include "engine_fixture.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "transfer/engine/CDownloadFileEntry.h"
#include "transfer/engine/CTessaroRegisteredUploadCheck.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "transfer/engine/TransportRowFill.h"

namespace {

using namespace enginetest;

// Frees a reply through releaseAndDelete when the unique_ptr goes out of scope.
struct ReleaseCommand {
  void operator()(CTessaroPexCommand* c) const { CTessaroPexCommand::releaseAndDelete(c); }
};

// declared holds one file count per entry or data path as the reply gives it. row and largestEntry
// are what the row total and the largest single entry must hold.
struct Counts {
  const char* name;
  std::vector<uint32_t> declared;
  int row;           // what the row holds
  int largestEntry;  // what the largest entry holds
};

// Worked sums. 2147483647 + 1 = 2147483648 in 64 bits and is capped to INT_MAX. 4294967295 × 2 =
// 8589934590 is also capped. A single 2147483648 is capped in its own entry.
const Counts kCounts[] = {
    {"small", {3, 4}, 7, 4},
    {"sum one past the largest int", {2147483647, 1}, INT_MAX, INT_MAX},
    {"one count above the largest int", {2147483648u}, INT_MAX, INT_MAX},
    {"two of the largest counts", {4294967295u, 4294967295u}, INT_MAX, INT_MAX},
};

// Each declared count becomes one data path of 10 bytes, so the total bytes must be 10 times the
// number of paths. These bytes are not capped.
TEST(RowFill, ASingleMessageAddsItsDataPathCountsIn64BitsAndCapsThem) {
  EngineEnvironment env;
  for (const Counts& c : kCounts) {
    SCOPED_TRACE(c.name);
    CTessaroPexSingleMessageId message;
    for (uint32_t n : c.declared) {
      message.dataPaths.push_back(CTessaroPexDataPath());
      // Names run folder1, folder2 and so on, because the size is read after the push_back.
      message.dataPaths.back().path = u"folder" + Wide(std::to_string(message.dataPaths.size()));
      message.dataPaths.back().fileCount = n;
      message.dataPaths.back().size = 10;
    }
    auto row = MakeRow(TRANSPORT_DOWNLOAD);
    FillSingleMessageDownload(*row, message, u"/save");
    EXPECT_EQ(row->m_nDownloadFileCount, c.row);
    EXPECT_EQ(row->m_ullDownloadTotalBytes, 10u * c.declared.size());
    int largest = 0;
    // A count above INT_MAX squeezed into an int would turn negative. The check for zero or more
    // catches that as well as the cap.
    for (const CDownloadFileEntry* entry : row->m_vDownloadFileEntries) {
      EXPECT_GE(entry->m_nFileCount, 0);
      largest = std::max(largest, entry->m_nFileCount);
    }
    EXPECT_EQ(largest, c.largestEntry);
  }
}

// A message of a list declares a single count, which must be capped the same way, e.g. 4294967295
// gives INT_MAX.
TEST(RowFill, AMessageOfAListKeepsItsCountCapped) {
  EngineEnvironment env;
  for (const auto& [declared, held] : std::vector<std::pair<uint32_t, int>>{
           {5, 5}, {2147483647, INT_MAX}, {4294967295u, INT_MAX}}) {
    SCOPED_TRACE(declared);
    CTessaroPexMultipleMessageId message;
    message.fileCount = declared;
    auto row = MakeRow(TRANSPORT_DOWNLOAD);
    FillMultipleMessageDownload(*row, message, u"/save");
    EXPECT_EQ(row->m_nDownloadFileCount, held);
  }
}

TEST(RowFill, RegisteredUploadsAddTheirCountsIn64BitsAndCapThem) {
  EngineEnvironment env;
  const std::filesystem::path dir = testenv::MakeDir("picked");
  for (const Counts& c : kCounts) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CTessaroPexStartUploadResponse, ReleaseCommand> reply(
        CTessaroPexStartUploadResponse::create());
    std::vector<std::pair<std::u16string, char16_t>> registered;
    for (uint32_t n : c.declared) {
      // Folders, so that each entry holds its declared count too.
      const std::filesystem::path folder =
          dir / (std::string(c.name) + std::to_string(n) + std::to_string(reply->files.size()));
      // The name joins the case name, the count and the entry index, so no two entries of any case
      // share a folder.
      std::filesystem::create_directories(folder);
      CTessaroPexAttachmentFile file;
      file.path = Wide(folder.string());
      file.type = u"d";
      file.size = 10;
      file.numFiles = n;
      reply->files.push_back(file);
      registered.push_back({file.path, u'd'});
    }
    // The folders are registered first; without this, FillUploadEntries would refuse them and make
    // no entries.
    ASSERT_TRUE(CkvRegisteredUploads::Add(u"DELIV1", registered));
    auto row = MakeRow(TRANSPORT_UPLOAD);
    row->m_pSetting = new CTransportSetting();
    // The check is built after the Add, so it sees this case's records.
    FillUploadEntries(*row, *reply, CTessaroRegisteredUploadCheck());
    ASSERT_EQ(row->m_vUploadFileEntries.size(), c.declared.size());
    EXPECT_EQ(row->m_nUploadFileCount, c.row);
    int largest = 0;
    for (const CUploadFileEntry* entry : row->m_vUploadFileEntries) {
      EXPECT_GE(entry->m_nFileCount, 0);
      largest = std::max(largest, entry->m_nFileCount);
    }
    EXPECT_EQ(largest, c.largestEntry);
  }
}

}  // namespace
