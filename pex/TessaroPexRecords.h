/*
 * Plain value records that Pex commands carry: string and integer key/value parameters, and one
 * file or folder entry of an attachment list, with vector aliases for each. Each record has public
 * fields and a virtual destructor. Copying is declared explicitly, and move operations are not
 * declared, so moving a record copies its strings.
 */
#pragma once
// The small records that travel inside Pex commands: key/value parameters and
// the attachment file entry.

#include <cstdint>
#include <string>
#include <vector>

class CTessaroPexStrParam {
 public:
  CTessaroPexStrParam() = default;
  // Takes the strings by value and moves them into the members, so a caller passing temporaries
  // avoids a second copy.
  CTessaroPexStrParam(std::u16string k, std::u16string v)
      : key(std::move(k)), value(std::move(v)) {}
  CTessaroPexStrParam(const CTessaroPexStrParam&) = default;
  CTessaroPexStrParam& operator=(const CTessaroPexStrParam&) = default;
  // A user-declared destructor and copy operations suppress the implicit move constructor, so
  // std::move on a record falls back to this copy.
  virtual ~CTessaroPexStrParam() = default;

  void setKey(const std::u16string& k) { key = k; }
  void setValue(const std::u16string& v) { value = v; }

  std::u16string key;
  std::u16string value;
};

class CTessaroPexIntParam {
 public:
  CTessaroPexIntParam() = default;
  // value defaults to 0 when the record is default-built.
  CTessaroPexIntParam(std::u16string k, int32_t v) : key(std::move(k)), value(v) {}
  CTessaroPexIntParam(const CTessaroPexIntParam&) = default;
  CTessaroPexIntParam& operator=(const CTessaroPexIntParam&) = default;
  virtual ~CTessaroPexIntParam() = default;

  std::u16string key;
  int32_t value = 0;
};

// One file or folder entry of a delivery.
class CTessaroPexAttachmentFile {
 public:
  CTessaroPexAttachmentFile() = default;
  CTessaroPexAttachmentFile(const CTessaroPexAttachmentFile&) = default;
  CTessaroPexAttachmentFile& operator=(const CTessaroPexAttachmentFile&) = default;
  virtual ~CTessaroPexAttachmentFile() = default;

  std::u16string path;
  std::u16string name;
  // Signed 64-bit, so sizes above 4 GiB fit.
  int64_t size = 0;
  uint32_t numFiles = 0;
  std::u16string extension;
  std::u16string type;
  // Starts false; an entry counts as present until this is set.
  bool removed = false;
};

using CTessaroPexStrParamList = std::vector<CTessaroPexStrParam>;
using CTessaroPexIntParamList = std::vector<CTessaroPexIntParam>;
using CTessaroPexAttachmentFileList = std::vector<CTessaroPexAttachmentFile>;
