/*
 * Turns the shared result and error records into json::Value trees. Each ToJSON appends its
 * members one by one, and the order of those calls is the key order in the output, so moving a
 * line changes the published form. Larger records are composed from the smaller converters, with
 * StringList serving the text arrays. Optional members are left out by a test beside each append.
 */
#include "internal/model/records.hpp"

namespace quinda::model {

using json::Value;

// An empty list gives an empty array, not null. Callers that want the key left out must test for
// emptiness themselves.
Value StringList(const std::vector<std::string>& items) {
  Value::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(Value::String(s));
  return Value::MakeArray(std::move(out));
}

Value ToJSON(const RecoveryAction& a) {
  return Value::MakeObject({{"code", Value::String(a.code)}, {"argv", StringList(a.argv)}});
}

Value ToJSON(const Context& c) {
  Value::Object m;
  if (!c.profile.empty()) m.emplace_back("profile", Value::String(c.profile));
  if (!c.repository.empty()) m.emplace_back("repository", Value::String(c.repository));
  if (!c.repository_uuid.empty())
    m.emplace_back("repository_uuid", Value::String(c.repository_uuid));
  Value::Object sources;
  // The source is a std::map, so the entries come out sorted by key whatever order they were
  // inserted in.
  for (const auto& [k, v] : c.sources) sources.emplace_back(k, Value::String(v));
  m.emplace_back("sources", Value::MakeObject(std::move(sources)));
  return Value::MakeObject(std::move(m));
}

Value ToJSON(const Page& p) {
  Value::Object m;
  m.emplace_back("has_more", Value::Bool(p.has_more));
  if (!p.next_cursor.empty()) m.emplace_back("next_cursor", Value::String(p.next_cursor));
  // Zero stands for "not known or nothing to tell", so a reader cannot tell a count of 0 from an
  // absent one.
  if (p.pages != 0) m.emplace_back("pages", Value::Int(p.pages));
  if (p.items != 0) m.emplace_back("items", Value::Int(p.items));
  if (p.bytes != 0) m.emplace_back("bytes", Value::Int(p.bytes));
  return Value::MakeObject(std::move(m));
}

namespace {

// Takes the data apart from the envelope so that both overloads below share one key order. It must
// not read e.data, which may already have been moved from.
Value envelopeJSON(const Envelope& e, Value data) {
  Value::Object m;
  m.emplace_back("schema_version", Value::String(e.schema_version));
  m.emplace_back("command", Value::String(e.command));
  m.emplace_back("context", ToJSON(e.context));
  m.emplace_back("data", std::move(data));
  // Tests whether a page is present, not whether it is empty: a default Page still writes
  // {"has_more":false}.
  if (e.page) m.emplace_back("page", ToJSON(*e.page));
  m.emplace_back("warnings", StringList(e.warnings));
  return Value::MakeObject(std::move(m));
}

}  // namespace

Value ToJSON(const Envelope& e) {
  // Copies the data, leaving the caller's envelope intact.
  return envelopeJSON(e, e.data);
}

Value ToJSON(Envelope&& e) {
  // Avoids copying a large record. Afterwards e.data is in a moved-from state, while the other
  // members are only read.
  Value data = std::move(e.data);
  return envelopeJSON(e, std::move(data));
}

Value ToJSON(const ErrorEnvelope& e) {
  Value::Object m;
  m.emplace_back("schema_version", Value::String(e.schema_version));
  m.emplace_back("code", Value::String(e.code));
  m.emplace_back("message", Value::String(e.message));
  if (e.http_status != 0) m.emplace_back("http_status", Value::Int(e.http_status));
  // Presence decides here too, so an upstream value that is set is written whatever it holds.
  if (e.upstream) m.emplace_back("upstream", *e.upstream);
  m.emplace_back("retryable", Value::Bool(e.retryable));
  if (!e.outcome.empty()) m.emplace_back("outcome", Value::String(e.outcome));
  if (!e.trace_id.empty()) m.emplace_back("trace_id", Value::String(e.trace_id));
  if (!e.reconciliation.empty()) m.emplace_back("reconciliation", StringList(e.reconciliation));
  // The key appears only with at least one action, while an action's own argv is written even when
  // it is empty.
  if (!e.actions.empty()) {
    Value::Array actions;
    for (const auto& a : e.actions) actions.push_back(ToJSON(a));
    m.emplace_back("actions", Value::MakeArray(std::move(actions)));
  }
  return Value::MakeObject(std::move(m));
}

Value ToJSON(const MutationReceipt& r) {
  Value::Object m;
  m.emplace_back("outcome", Value::String(r.outcome));
  if (!r.remote_ids.empty()) m.emplace_back("remote_ids", Value::MakeArray(r.remote_ids));
  if (!r.completed.empty()) m.emplace_back("completed", StringList(r.completed));
  if (!r.pending.empty()) m.emplace_back("pending", StringList(r.pending));
  if (!r.reconciliation.empty()) m.emplace_back("reconciliation", StringList(r.reconciliation));
  return Value::MakeObject(std::move(m));
}

}  // namespace quinda::model
