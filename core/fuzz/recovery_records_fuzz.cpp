// Every settings-recovery record that the strict reader accepts must write back to a text
// that reads as the same record, and writing that again must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavolk/core/recovery_records.hpp"

namespace {

template <class T>
void round_trip(std::string_view text, tavolk::Result<T> (*parse)(std::string_view),
                std::string (*write)(const T&)) {
  tavolk::Result<T> record = parse(text);
  if (!record) {
    if (record.error().kind() != tavolk::CoreError::Kind::Json) std::abort();
    return;
  }
  std::string written = write(*record);
  tavolk::Result<T> again = parse(written);
  if (!again || !(*again == *record) || write(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<tavolk::WebviewState>(text, tavolk::parse_interface_state,
                                   tavolk::interface_state_json);
  round_trip<tavolk::ProfileVersion>(text, tavolk::parse_profile_version,
                                     tavolk::profile_version_json);
  round_trip<tavolk::Pending>(text, tavolk::parse_pending_restore, tavolk::pending_restore_json);
  round_trip<tavolk::Journal>(text, tavolk::parse_journal, tavolk::journal_json);
  round_trip<tavolk::UiReceipt>(text, tavolk::parse_interface_receipt,
                                tavolk::interface_receipt_json);
  round_trip<tavolk::Manifest>(text, tavolk::parse_manifest, tavolk::manifest_json);
  return 0;
}
