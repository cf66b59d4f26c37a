#pragma once
// The Pex exception family. Every failure inside the library is raised as one
// of these classes: it records the class whose code raised it ("where"), the
// fixed source line of the raise site and an English message; `what` joins
// them into one UTF-8 line for the logs. A failure that travels from the
// exchanger's worker to a program thread is kept as a `clone`.

#include <exception>
#include <memory>
#include <string>

class CTessaroPexException : public std::exception {
 public:
  CTessaroPexException(std::u16string where, int line);
  CTessaroPexException(std::u16string where, int line, std::u16string message);
  CTessaroPexException(const CTessaroPexException& other);
  CTessaroPexException& operator=(const CTessaroPexException&) = delete;
  ~CTessaroPexException() override;

  const char* what() const noexcept override;
  // A heap copy of the same class, or null when memory runs out.
  virtual CTessaroPexException* clone() const;

  const std::u16string& where() const { return m_where; }
  int line() const { return m_line; }
  const std::u16string& message() const { return m_message; }
  const CTessaroPexException* cause() const { return m_cause.get(); }

 protected:
  // Builds (once) and returns the what text with `className` in front.
  const char* whatFor(const char* className) const noexcept;
  void setMessage(std::u16string message) { m_message = std::move(message); }

 private:
  std::u16string m_where;
  int m_line;
  std::u16string m_message;
  std::unique_ptr<CTessaroPexException> m_cause;
  mutable std::string m_what;
};

// Declares a member of the family: same constructors as its base, its own
// class name in `what` and its own class in `clone`.
#define TESSARO_PEX_EXCEPTION(Name, Base)         \
  class Name : public Base {                      \
   public:                                        \
    using Base::Base;                             \
    Name(const Name& other) = default;            \
    const char* what() const noexcept override;   \
    CTessaroPexException* clone() const override; \
  };

TESSARO_PEX_EXCEPTION(CTessaroPexJsonException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexUnexpectedJsonFormatException, CTessaroPexJsonException)
TESSARO_PEX_EXCEPTION(CTessaroPexJsonNodeNotFoundException, CTessaroPexJsonException)
TESSARO_PEX_EXCEPTION(CTessaroPexInvalidCommandTypeException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexUnknownCommandException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexUnexpectedTypeException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexIllegalStateException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexNullPointerException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexStringConversionException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexBase64EncodeException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexBase64DecodeException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexDigestException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexUnsupportedOperationException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexResponseNotFoundException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexIOException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexHTTPException, CTessaroPexIOException)
TESSARO_PEX_EXCEPTION(CTessaroPexTLSException, CTessaroPexIOException)
TESSARO_PEX_EXCEPTION(CTessaroPexTransferHandlerSetupException, CTessaroPexException)
TESSARO_PEX_EXCEPTION(CTessaroPexInetSetupException, CTessaroPexException)

// A reply envelope whose "result" is "failed". The message is
// msgCode + ":" + result + ":" + messageContents.
class CTessaroPexQRFailedResponseException : public CTessaroPexJsonException {
 public:
  CTessaroPexQRFailedResponseException(std::u16string where, int line, std::u16string msgCode,
                                       std::u16string messageContents, std::u16string result);
  CTessaroPexQRFailedResponseException(const CTessaroPexQRFailedResponseException& other) = default;
  const char* what() const noexcept override;
  CTessaroPexException* clone() const override;

  const std::u16string& msgCode() const { return m_msgCode; }
  const std::u16string& messageContents() const { return m_messageContents; }
  const std::u16string& result() const { return m_result; }

 private:
  std::u16string m_msgCode;
  std::u16string m_messageContents;
  std::u16string m_result;
};
