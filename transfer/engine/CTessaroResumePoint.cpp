/*
 * Turns a relative path into its UTF-8 names and orders points as tuples. IsPast compares entry,
 * names and bytes held; CompareFile compares only entry and names.
 */
#include "transfer/engine/CTessaroResumePoint.h"

#include <tuple>

#include "platform/text.h"

CTessaroResumePoint::CTessaroResumePoint(int entryNumber, std::u16string_view relativePath,
                                         uint64_t held)
    : m_entryNumber(entryNumber), m_held(held) {
  size_t at = 0;
  // Empty names are dropped, so "a//b/" gives "a", "b". The bound `<=` lets the last name be
  // taken, and `at` then passes the size and ends the loop.
  while (at <= relativePath.size()) {
    size_t end = relativePath.find(u'/', at);
    if (end == std::u16string_view::npos) end = relativePath.size();
    if (end > at) m_names.push_back(platform::Utf16ToUtf8(relativePath.substr(at, end - at)));
    at = end + 1;
  }
}

bool CTessaroResumePoint::IsPast(const CTessaroResumePoint& other) const {
  // std::string compares as unsigned bytes, as the folder listing sorts.
  return std::tie(other.m_entryNumber, other.m_names, other.m_held) <
         std::tie(m_entryNumber, m_names, m_held);
}

int CTessaroResumePoint::CompareFile(const CTessaroResumePoint& other) const {
  const auto mine = std::tie(m_entryNumber, m_names);
  const auto theirs = std::tie(other.m_entryNumber, other.m_names);
  // Two tuple compares give -1, 1 or 0. Equal names with different bytes held give 0.
  return mine < theirs ? -1 : theirs < mine ? 1 : 0;
}
