// A stand-in library that exports the names of the module table's
// functions but one (chosen at build time), so that a table built on it
// cannot be complete. The functions do nothing; only their names count.

#define STUB(name) \
  extern "C" __attribute__((visibility("default"))) void name() {}

STUB(PLOVGetVersion)
STUB(PLOVGetBuildNumber)
STUB(PLOVGetProductName)
STUB(PLOVGetProductShortName)
STUB(PLOVStartup)
#ifndef PLOV_STUB_MISSING_PLOVCleanup
STUB(PLOVCleanup)
#endif
STUB(PLOVCreateFile)
STUB(PLOVReadFile)
STUB(PLOVWriteFile)
STUB(PLOVGetFileSize)
STUB(PLOVGetFileSizeEx)
STUB(PLOVSetFilePointer)
STUB(PLOVSetFilePointerEx)
STUB(PLOVCloseHandle)
STUB(PLOVShutdownHandle)
STUB(PLOVQueryShutdownState)
STUB(PLOVCreateNextFile)
STUB(PLOVSendMessage)
STUB(PLOVRecvMessage)
STUB(PLOVQueryFileName)
STUB(PLOVCreateFilesGather)
STUB(PLOVCreateNextFilesGather)
#ifndef PLOV_STUB_MISSING_PLOVWriteFilesGather
STUB(PLOVWriteFilesGather)
#endif
STUB(PLOVEndFilesGather)
STUB(PLOVQueryGatherStatus)
STUB(PLOVCreateFilesScatter)
STUB(PLOVCreateNextFilesScatter)
STUB(PLOVFindFirstFileScatter)
STUB(PLOVFindNextFirstFileScatter)
STUB(PLOVFindNextFileScatter)
STUB(PLOVCreateFindFileScatter)
STUB(PLOVReadFilesScatter)
STUB(PLOVQueryScatterStatus)
STUB(PLOVGetFileSizeScatter)
STUB(PLOVGetFileSizeScatterEx)
STUB(PLOVSetOption)
STUB(PLOVQueryOption)
STUB(PLOVDuplicateOptions)
STUB(PLOVDisposeOptions)
STUB(PLOVQueryStatistics)
