/*
 * Implements the Pex exception family. Constructors store where, line and message, and the copy
 * constructor deep-copies the cause through clone. whatFor builds the log line once and caches it
 * in the mutable m_what. The macro gives each member class its own name in what and a clone that
 * yields null instead of throwing when allocation fails. The failed-reply class composes its
 * message from its three fields at construction.
 */
#include "pex/TessaroPexException.h"

#include <new>

#include "pex/TessaroPexUtility.h"

CTessaroPexException::CTessaroPexException(std::u16string where, int line)
    : m_where(std::move(where)), m_line(line) {}

CTessaroPexException::CTessaroPexException(std::u16string where, int line, std::u16string message)
    : m_where(std::move(where)), m_line(line), m_message(std::move(message)) {}

// The cause is cloned rather than shared because m_cause owns it. If the clone yields null, the
// copy simply has no cause.
CTessaroPexException::CTessaroPexException(const CTessaroPexException& other)
    : std::exception(other),
      m_where(other.m_where),
      m_line(other.m_line),
      m_message(other.m_message),
      m_cause(other.m_cause ? other.m_cause->clone() : nullptr),
      m_what(other.m_what) {}

CTessaroPexException::~CTessaroPexException() = default;

const char* CTessaroPexException::whatFor(const char* className) const noexcept {
  // The text is built on the first successful call and reused afterwards, so the returned pointer
  // stays valid while the exception lives.
  if (!m_what.empty()) return m_what.c_str();
  try {
    std::string text = className;
    text += " @ ";
    text += CTessaroPexUtility::wideToUtf8(m_where);
    text += ":L";
    text += std::to_string(m_line);
    text += " : ";
    text += CTessaroPexUtility::wideToUtf8(m_message);
    if (m_cause) {
      text += " > ";
      text += m_cause->what();
    }
    m_what = std::move(text);
  } catch (...) {
    // If building throws, the bare class name is returned and m_what stays empty, so a later call
    // tries again.
    return className;
  }
  return m_what.c_str();
}

const char* CTessaroPexException::what() const noexcept { return whatFor("CTessaroPexException"); }

CTessaroPexException* CTessaroPexException::clone() const {
  return new (std::nothrow) CTessaroPexException(*this);
}

// #Name supplies the class name that prefixes what. Catching bad_alloc covers both the object
// allocation and the copying of its strings.
#define TESSARO_PEX_EXCEPTION_IMPL(Name)                             \
  const char* Name::what() const noexcept { return whatFor(#Name); } \
  CTessaroPexException* Name::clone() const {                        \
    try {                                                            \
      return new Name(*this);                                        \
    } catch (const std::bad_alloc&) {                                \
      return nullptr;                                                \
    }                                                                \
  }

TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexJsonException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexUnexpectedJsonFormatException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexJsonNodeNotFoundException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexInvalidCommandTypeException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexUnknownCommandException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexUnexpectedTypeException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexIllegalStateException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexNullPointerException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexStringConversionException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexBase64EncodeException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexBase64DecodeException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexDigestException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexUnsupportedOperationException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexResponseNotFoundException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexIOException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexHTTPException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexTLSException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexTransferHandlerSetupException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexInetSetupException)
TESSARO_PEX_EXCEPTION_IMPL(CTessaroPexQRFailedResponseException)

CTessaroPexQRFailedResponseException::CTessaroPexQRFailedResponseException(
    std::u16string where, int line, std::u16string msgCode, std::u16string messageContents,
    std::u16string result)
    : CTessaroPexJsonException(std::move(where), line),
      m_msgCode(std::move(msgCode)),
      m_messageContents(std::move(messageContents)),
      m_result(std::move(result)) {
  // With msgCode "E01", result "failed" and contents "Denied", the message becomes
  // "E01:failed:Denied".
  setMessage(m_msgCode + u":" + m_result + u":" + m_messageContents);
}
