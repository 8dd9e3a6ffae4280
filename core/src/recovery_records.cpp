#include "tavolk/core/recovery_records.hpp"

namespace tavolk {

namespace {

using json::FieldSpec;
using json::Presence;
using json::RecordSpec;
using json::Source;

constexpr FieldSpec kProfileVersionFields[] = {
    {"schema", Presence::Required},
    {"app_version", Presence::Required},
    {"minimum_reader", Presence::Defaulted},
};
constexpr RecordSpec kProfileVersionSpec{"struct ProfileVersion", kProfileVersionFields, true};

constexpr FieldSpec kPendingFields[] = {
    {"format", Presence::Required},
    {"id", Presence::Required},
    {"before_ui", Presence::Required},
    {"supersedes_journal", Presence::Defaulted},
};
constexpr RecordSpec kPendingSpec{"struct Pending", kPendingFields, true};

constexpr FieldSpec kJournalFields[] = {
    {"format", Presence::Required},    {"token", Presence::Required},
    {"target", Presence::Required},    {"safety", Presence::Required},
    {"direction", Presence::Required}, {"phase", Presence::Required},
};
constexpr RecordSpec kJournalSpec{"struct Journal", kJournalFields, true};

constexpr FieldSpec kReceiptFields[] = {
    {"format", Presence::Required},
    {"token", Presence::Required},
};
constexpr RecordSpec kReceiptSpec{"struct UiReceipt", kReceiptFields, true};

constexpr FieldSpec kManifestFields[] = {
    {"format", Presence::Required},       {"id", Presence::Required},
    {"created_at", Presence::Required},   {"source_version", Presence::Optional},
    {"created_with", Presence::Required}, {"reason", Presence::Required},
    {"files", Presence::Required},
};
constexpr RecordSpec kManifestSpec{"struct Manifest", kManifestFields, true};

constexpr FieldSpec kEntryFields[] = {
    {"name", Presence::Required},
    {"size", Presence::Required},
    {"sha256", Presence::Optional},
};
constexpr RecordSpec kEntrySpec{"struct Entry", kEntryFields, true};

void optional_member(json::Writer& out, std::string_view key,
                     const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void unsigned_member(json::Writer& out, std::string_view key, std::uint64_t value) {
  out.key(key);
  out.unsigned_integer(value);
}

json::Read<ProfileVersion> read_profile_version_record(Source& in) {
  ProfileVersion v;
  TAVOLK_CHECK(in.record(kProfileVersionSpec, [&](std::size_t i, Source& f) -> json::Read<void> {
    switch (i) {
      case 0: v.schema = TAVOLK_TRY(f.u32()); break;
      case 1: v.app_version = TAVOLK_TRY(f.string()); break;
      case 2: v.minimum_reader = TAVOLK_TRY(f.optional_string()); break;
    }
    return {};
  }));
  return v;
}

json::Read<Pending> read_pending_record(Source& in) {
  Pending p;
  TAVOLK_CHECK(in.record(kPendingSpec, [&](std::size_t i, Source& f) -> json::Read<void> {
    switch (i) {
      case 0: p.format = TAVOLK_TRY(f.u32()); break;
      case 1: p.id = TAVOLK_TRY(f.string()); break;
      case 2: p.before_ui = TAVOLK_TRY(read_webview_state(f)); break;
      case 3: p.supersedes_journal = TAVOLK_TRY(f.optional_string()); break;
    }
    return {};
  }));
  return p;
}

json::Read<Journal> read_journal_record(Source& in) {
  Journal j;
  TAVOLK_CHECK(in.record(kJournalSpec, [&](std::size_t i, Source& f) -> json::Read<void> {
    switch (i) {
      case 0: j.format = TAVOLK_TRY(f.u32()); break;
      case 1: j.token = TAVOLK_TRY(f.string()); break;
      case 2: j.target = TAVOLK_TRY(f.string()); break;
      case 3: j.safety = TAVOLK_TRY(f.string()); break;
      case 4: j.direction = TAVOLK_TRY(read_restore_direction(f)); break;
      case 5: j.phase = TAVOLK_TRY(read_recovery_phase(f)); break;
    }
    return {};
  }));
  return j;
}

json::Read<UiReceipt> read_receipt_record(Source& in) {
  UiReceipt r;
  TAVOLK_CHECK(in.record(kReceiptSpec, [&](std::size_t i, Source& f) -> json::Read<void> {
    switch (i) {
      case 0: r.format = TAVOLK_TRY(f.u32()); break;
      case 1: r.token = TAVOLK_TRY(f.string()); break;
    }
    return {};
  }));
  return r;
}

json::Read<Manifest::Entry> read_entry_record(Source& in) {
  Manifest::Entry e;
  TAVOLK_CHECK(in.record(kEntrySpec, [&](std::size_t i, Source& f) -> json::Read<void> {
    switch (i) {
      case 0: e.name = TAVOLK_TRY(f.string()); break;
      case 1: e.size = TAVOLK_TRY(f.u64()); break;
      case 2: e.sha256 = TAVOLK_TRY(f.optional_string()); break;
    }
    return {};
  }));
  return e;
}

json::Read<Manifest> read_manifest_record(Source& in) {
  Manifest m;
  TAVOLK_CHECK(in.record(kManifestSpec, [&](std::size_t i, Source& f) -> json::Read<void> {
    switch (i) {
      case 0: m.format = TAVOLK_TRY(f.u32()); break;
      case 1: m.id = TAVOLK_TRY(f.string()); break;
      case 2: m.created_at = TAVOLK_TRY(f.u64()); break;
      case 3: m.source_version = TAVOLK_TRY(f.optional_string()); break;
      case 4: m.created_with = TAVOLK_TRY(f.string()); break;
      case 5: m.reason = TAVOLK_TRY(read_backup_reason(f)); break;
      case 6:
        // A repeated files member is refused before it is read, so the list starts empty.
        TAVOLK_CHECK(f.sequence("a sequence", [&](Source& element) -> json::Read<void> {
          m.files.push_back(TAVOLK_TRY(read_entry_record(element)));
          return {};
        }));
        break;
    }
    return {};
  }));
  return m;
}

// A fault names the file the record is kept in.
template <class T, class Reader>
Result<T> parse_record(std::string_view file, std::string_view bytes, Reader reader) {
  json::Read<T> record = json::read_document<T>(bytes, reader, json::kRecordDepth);
  if (!record) return fail(CoreError::corrupt(std::move(record).error()).in_file(file));
  return std::move(*record);
}

template <class T, class Parser>
Result<std::optional<T>> read_record(const SettingsDir& dir, std::string_view name,
                                     std::uint64_t limit, Parser parser) {
  std::optional<std::string> bytes = TAVOLK_TRY(dir.read(name, limit));
  if (!bytes) return std::optional<T>();
  return std::optional<T>(TAVOLK_TRY(parser(*bytes)));
}

template <class Build>
std::string pretty(Build&& build) {
  json::Writer out(json::Style::Pretty);
  build(out);
  return out.take();
}

}  // namespace

std::string interface_state_json(const WebviewState& state) {
  return pretty([&](json::Writer& out) { write_webview_state(out, state); });
}

std::string profile_version_json(const ProfileVersion& v) {
  return pretty([&](json::Writer& out) {
    out.begin_object();
    unsigned_member(out, "schema", v.schema);
    out.member("app_version", v.app_version);
    optional_member(out, "minimum_reader", v.minimum_reader);
    out.end_object();
  });
}

std::string pending_restore_json(const Pending& p) {
  return pretty([&](json::Writer& out) {
    out.begin_object();
    unsigned_member(out, "format", p.format);
    out.member("id", p.id);
    out.key("before_ui");
    write_webview_state(out, p.before_ui);
    optional_member(out, "supersedes_journal", p.supersedes_journal);
    out.end_object();
  });
}

std::string journal_json(const Journal& j) {
  return pretty([&](json::Writer& out) {
    out.begin_object();
    unsigned_member(out, "format", j.format);
    out.member("token", j.token);
    out.member("target", j.target);
    out.member("safety", j.safety);
    out.member("direction", restore_direction_name(j.direction));
    out.member("phase", recovery_phase_name(j.phase));
    out.end_object();
  });
}

std::string interface_receipt_json(const UiReceipt& r) {
  return pretty([&](json::Writer& out) {
    out.begin_object();
    unsigned_member(out, "format", r.format);
    out.member("token", r.token);
    out.end_object();
  });
}

std::string manifest_json(const Manifest& m) {
  return pretty([&](json::Writer& out) {
    out.begin_object();
    unsigned_member(out, "format", m.format);
    out.member("id", m.id);
    unsigned_member(out, "created_at", m.created_at);
    optional_member(out, "source_version", m.source_version);
    out.member("created_with", m.created_with);
    out.member("reason", backup_reason_name(m.reason));
    out.key("files");
    out.begin_array();
    for (const Manifest::Entry& e : m.files) {
      out.begin_object();
      out.member("name", e.name);
      unsigned_member(out, "size", e.size);
      optional_member(out, "sha256", e.sha256);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  });
}

Result<WebviewState> parse_interface_state(std::string_view bytes) {
  return parse_record<WebviewState>(kInterfaceStateFile, bytes, read_webview_state);
}
Result<ProfileVersion> parse_profile_version(std::string_view bytes) {
  return parse_record<ProfileVersion>(kProfileVersionFile, bytes, read_profile_version_record);
}
Result<Pending> parse_pending_restore(std::string_view bytes) {
  return parse_record<Pending>(kPendingRestoreFile, bytes, read_pending_record);
}
Result<Journal> parse_journal(std::string_view bytes) {
  return parse_record<Journal>(kJournalFile, bytes, read_journal_record);
}
Result<UiReceipt> parse_interface_receipt(std::string_view bytes) {
  return parse_record<UiReceipt>(kInterfaceReceiptFile, bytes, read_receipt_record);
}
Result<Manifest> parse_manifest(std::string_view bytes) {
  return parse_record<Manifest>(kManifestFile, bytes, read_manifest_record);
}

Result<std::optional<WebviewState>> read_interface_state(const SettingsDir& dir) {
  return read_record<WebviewState>(dir, kInterfaceStateFile, kSettingsDataLimit,
                                   parse_interface_state);
}
Result<std::optional<ProfileVersion>> read_profile_version(const SettingsDir& dir) {
  return read_record<ProfileVersion>(dir, kProfileVersionFile, kSettingsRecordLimit,
                                     parse_profile_version);
}
Result<std::optional<Journal>> read_journal(const SettingsDir& dir) {
  return read_record<Journal>(dir, kJournalFile, kSettingsRecordLimit, parse_journal);
}
Result<std::optional<UiReceipt>> read_interface_receipt(const SettingsDir& dir) {
  return read_record<UiReceipt>(dir, kInterfaceReceiptFile, kSettingsRecordLimit,
                                parse_interface_receipt);
}

Result<void> write_interface_state(const SettingsDir& dir, const WebviewState& state) {
  return dir.write_atomic(kInterfaceStateFile, interface_state_json(state));
}
Result<void> write_journal(const SettingsDir& dir, const Journal& journal) {
  return dir.write_atomic(kJournalFile, journal_json(journal));
}
Result<void> write_pending_restore(const SettingsDir& dir, const Pending& pending) {
  return dir.write_atomic(kPendingRestoreFile, pending_restore_json(pending));
}
Result<void> write_interface_receipt(const SettingsDir& dir, const UiReceipt& receipt) {
  return dir.write_atomic(kInterfaceReceiptFile, interface_receipt_json(receipt));
}

CoreError invalid_input_text(std::string_view text) {
  return CoreError::invalid_input(std::string(text));
}
CoreError restored_state_missing_error() {
  return invalid_input_text("Restored interface state is missing");
}
CoreError durable_state_missing_error() {
  return invalid_input_text("Durable interface restore state is missing");
}

}  // namespace tavolk
