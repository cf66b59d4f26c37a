/*
 * Splits the line at its first colon into name and value.
 */
#include "transfer/executors/KelvaneStringParameter.h"

#include "transfer/executors/ExecutorSupport.h"

KelvaneStringParameter::KelvaneStringParameter(std::u16string_view line) {
  exsup::SplitAtFirst(line, u':', &name_, &value_);
}
