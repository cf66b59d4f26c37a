#pragma once
// How the start handling fills a row's transfer settings from the start
// reply: the reply's values of the direction, the acceleration multiplicity
// capped at 64, the session id of the row's parameters, and the free
// parameters merged (the start request's, then the reply's over them, then
// the program's own "_os_name" and "_os_lang" where the server gave none).

#include <cstdint>
#include <string_view>

class CPexTransportParam;
class CTessaroPexStartDownloadResponse;
class CTessaroPexStartUploadResponse;
class CTransportSetting;

// The largest acceleration multiplicity a row accepts.
inline constexpr int32_t kMaxTransportAccMultiplicity = 64;

// osName and osLanguage: the running program's operating-system description
// and language name.
void FillTransportSetting(CTransportSetting& setting, const CTessaroPexStartUploadResponse& reply,
                          const CPexTransportParam& param, std::u16string_view osName,
                          std::u16string_view osLanguage);
void FillTransportSetting(CTransportSetting& setting, const CTessaroPexStartDownloadResponse& reply,
                          const CPexTransportParam& param, std::u16string_view osName,
                          std::u16string_view osLanguage);
