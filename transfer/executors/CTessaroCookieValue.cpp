/*
 * Splits a cookie text once at its first "=": "a=b=c" gives name "a" and value "b=c".
 */
#include "transfer/executors/CTessaroCookieValue.h"

#include "transfer/executors/ExecutorSupport.h"

CTessaroCookieValue::CTessaroCookieValue(std::u16string_view text) {
  exsup::SplitAtFirst(text, u'=', &name_, &value_);
}
