// `context list` and the output of `context show`.
#include <fmt/format.h>

#include "internal/app/auth/account_labels.hpp"
#include "internal/app/context/accounts.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/base/base64.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/write.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

// Checked against the raw text before any decoding, so an oversized argument costs no base64 or
// JSON work. A cursor of 1024 characters passes this check, one of 1025 is refused.
constexpr size_t kMaxCursorChars = 1024;

// Every member must be present: a cursor without its digest is malformed,
// never one of an older side file.
struct listCursor {
  // Ties the offset to one state of the account document. If the recorded choices change between
  // two pages, the digests differ and the old offset is not applied to the new list.
  std::optional<std::string> digest;
  // Index of the first entry of the next page, counted from 0. It is signed so that a negative
  // number can be decoded and then refused by the range check.
  std::optional<int64_t> offset;
  // Page size the cursor was made for; the call that brings it back must ask for the same size.
  std::optional<int64_t> size;

  // The order of the fields is the order of the keys in the written JSON, which the paging test
  // compares as text.
  static constexpr auto json_fields() {
    using json::Field;
    return json::Fields(Field("digest", &listCursor::digest), Field("offset", &listCursor::offset),
                        Field("size", &listCursor::size));
  }
};

// Shared by the length, decoding, missing-member and range checks, so a malformed cursor gives the
// same error whichever check caught it. A changed document has its own error, stale_cursor.
Error invalidCursor() {
  return clierr::ToError(clierr::Field("cursor", "invalid continuation; start context list again"));
}

// The URL form of base64 keeps the quotes and braces of the JSON out of the follow-up command that
// the text output prints.
std::string encodeCursor(const listCursor& c) {
  return base64::UrlEncode(json::Write(json::Encode(c)));
}

std::string shown(std::string_view s) {
  return security::SanitizeTerminal(s);
}

}  // namespace

// The three members are written in every case: an empty page gives an empty array, and a last page
// gives has_more false with next_cursor null, so a script need not handle missing keys.
json::Value repositoryAccountList::ToJSON() const {
  json::Value list = json::Value::MakeArray();
  for (const auto& i : items) {
    json::Value v = json::Value::MakeObject();
    v.Set("repository", json::Value::String(i.repository));
    v.Set("repository_uuid", json::Value::String(i.repository_uuid));
    v.Set("profile", json::Value::String(i.profile));
    v.Set("status", json::Value::String(i.status));
    list.Push(std::move(v));
  }
  json::Value out = json::Value::MakeObject();
  out.Set("items", std::move(list));
  out.Set("has_more", json::Value::Bool(has_more));
  out.Set("next_cursor", next_cursor ? json::Value::String(*next_cursor) : json::Value::Null());
  return out;
}

// Checks the size, then the cursor, then cuts the page. With 26 entries and size 25, the first
// call covers indexes 0 to 24 and returns a cursor with offset 25; the second starts there, ends
// at min(50, 26) = 26 and returns one item and no cursor.
Result<repositoryAccountList> accountListPage(const config::RuntimeConfig& rc, int page_size,
                                              const std::string& cursor,
                                              const config::RepositoryAccounts& doc) {
  if (page_size < 1 || page_size > 100) {
    return clierr::Fail(clierr::Field("page-size", "choose 1 to 100"));
  }
  // A document without a repository list is read as an empty one. The static vector gives the
  // reference below something that outlives the call, and no entries are copied.
  static const std::vector<config::RepositoryAccount> kNone;
  const std::vector<config::RepositoryAccount>& entries =
      doc.Repositories ? *doc.Repositories : kNone;
  const std::string digest = doc.Digest();
  size_t start = 0;
  if (!cursor.empty()) {
    if (cursor.size() > kMaxCursorChars) return Fail(invalidCursor());
    auto raw = base64::UrlDecode(cursor);
    if (!raw) return Fail(invalidCursor());
    listCursor c;
    if (!oauthprotocol::StrictDecode(*raw, c)) return Fail(invalidCursor());
    // The members are optional so that an absent or null one can be told from a real 0; either is
    // refused here, before the values are dereferenced.
    if (!c.digest || !c.offset || !c.size) return Fail(invalidCursor());
    // The negative offset has to be refused before the cast to unsigned below, where -1 would
    // become a huge number.
    if (*c.size != page_size || *c.offset < 0) return Fail(invalidCursor());
    // Compared after the shape checks, so stale_cursor (exit code 6) is kept for a well-formed
    // cursor whose document has since changed.
    if (*c.digest != digest) {
      return clierr::Fail(
          clierr::New("stale_cursor", "Repository choices changed; start context list again.", 6));
    }
    // An offset equal to the number of entries is accepted and gives an empty last page; one past
    // it is refused. This keeps start within the vector.
    if (static_cast<uint64_t>(*c.offset) > entries.size()) return Fail(invalidCursor());
    start = static_cast<size_t>(*c.offset);
  }
  // The sum cannot overflow: start is at most the entry count and page_size at most 100.
  size_t end = std::min(start + static_cast<size_t>(page_size), entries.size());
  repositoryAccountList out;
  for (size_t i = start; i < end; ++i) {
    const config::RepositoryAccount& e = entries[i];
    std::string status = "recorded";
    // A choice that no longer passes the check does not fail the listing. Its row carries the
    // error's code as the status, or a general code when the error holds no clierr::Error, and the
    // other rows are still shown.
    if (Status s = contextx::CheckRepositoryAccount(rc, e); !s) {
      const clierr::Error* r = clierr::Find(s.error());
      status = r != nullptr ? r->Code : "repository_account_unavailable";
    }
    out.items.push_back({e.Repository, e.RepositoryUUID, e.Profile, status});
  }
  // When the page ends exactly at the last entry, both members keep their defaults, so 25 entries
  // at size 25 give no cursor to an empty second page.
  if (end < entries.size()) {
    out.has_more = true;
    out.next_cursor = encodeCursor({digest, static_cast<int64_t>(end), page_size});
  }
  return out;
}

// Turns the loader's struct, which carries its error beside the document, into a Result, so
// callers test one value and cannot read the document of a failed load.
Result<config::RepositoryAccounts> loadRepositoryAccountsResult() {
  config::RepositoryAccountsLoad loaded = config::LoadRepositoryAccounts();
  if (loaded.error) return Fail(loaded.error);
  return std::move(loaded.document);
}

std::unique_ptr<cli::Command> contextListCommand(App& app, contextListDeps deps) {
  auto cmd = std::make_unique<cli::Command>("list");
  cmd->SetShort("List remembered repository logins without checking credentials.")
      .SetExample("  quinda context list\n  quinda context list --output json")
      .SetArgs(cli::NoArgs());
  // Held by shared pointer because the flags write into it and the run step reads it after this
  // function has returned.
  auto options = std::make_shared<contextListOptions>();
  cmd->Flags().Int("page-size", '\0', options->pageSize, "number of choices per page (1 to 100)",
                   &options->pageSize);
  cmd->Flags().String("cursor", '\0', "",
                      "continuation from context list; keep --page-size unchanged",
                      &options->cursor);
  cmd->SetRun([&app, options, deps = std::move(deps)](cli::Command&,
                                                      const std::vector<std::string>&) -> Status {
    // Comes before the loaders, so a refused output mode such as raw reads no files.
    if (Status s = setupOutputCheck(app); !s) return s;
    if (!deps.load) return Fail(missingDependency("the configuration loader"));
    if (!deps.accounts) return Fail(missingDependency("the remembered-login reader"));
    auto rc = deps.load();
    if (!rc) return Fail(rc.error());
    auto doc = deps.accounts();
    if (!doc) return Fail(doc.error());
    const int size = options->pageSize;
    auto page = accountListPage(*rc, size, options->cursor, *doc);
    if (!page) return Fail(page.error());
    std::string text;
    for (const auto& i : page->items) {
      // Repository, login and status go through the terminal sanitiser, since a recorded name
      // could contain control sequences.
      text += fmt::format("{}  {} ({})\n", shown(i.repository), shown(i.profile), shown(i.status));
    }
    if (page->items.empty()) {
      text += "No remembered repository logins. Run quinda context use in a checkout.\n";
    }
    // The printed command repeats the page size because the cursor is refused with another one.
    if (page->next_cursor) {
      text += fmt::format("More: quinda context list --page-size {} --cursor {}\n", size,
                          shown(*page->next_cursor));
    }
    text +=
        "Recorded choices, not a live access check. Run context show --repo "
        "workspace/repository to check one.";
    // The context is left empty: a listing selects no login or repository, and its JSON envelope
    // shows an empty sources object.
    return accountResult(app, "context.list", page->ToJSON(), text, model::Context{}, {});
  });
  return cmd;
}

// Builds the JSON object and the text from one open session. The caller's data map is taken by
// value because its members are moved out below.
Status showRepositoryContext(App& app, const Session& session,
                             std::map<std::string, json::Value> data,
                             const config::AccountLabels& labels) {
  const model::Context& cx = session.Context;
  auto source_of = [&cx](const char* key) {
    auto it = cx.sources.find(key);
    return it == cx.sources.end() ? std::string() : it->second;
  };

  json::Value selection = json::Value::MakeObject();
  selection.Set("effective_profile", json::Value::String(cx.profile));
  // Three outcomes: no remembered choice keeps default_or_explicit; a remembered choice that
  // supplied the profile gives remembered; one that lost to another source, such as a flag, gives
  // overridden.
  std::string status = "default_or_explicit";
  std::optional<std::string> remembered;
  if (session.repositoryPreference) {
    remembered = session.repositoryPreference->Profile;
    status =
        source_of("profile") == contextx::kSourceRepositoryPreference ? "remembered" : "overridden";
  }
  selection.Set("remembered_profile",
                remembered ? json::Value::String(*remembered) : json::Value::Null());
  selection.Set("status", json::Value::String(status));
  if (session.ProfileV2) {
    const config::ProfileV2& p = *session.ProfileV2;
    if (!p.AccountUUID.empty()) selection.Set("account_uuid", json::Value::String(p.AccountUUID));
    if (!p.ResourceKind.empty()) {
      selection.Set("resource_kind", json::Value::String(p.ResourceKind));
    }
    if (!p.ResourceUUID.empty()) {
      selection.Set("resource_uuid", json::Value::String(p.ResourceUUID));
    }
  }
  // A constant, not a check made here. It relies on the caller having opened the session with the
  // repository required, as runContextShow does.
  selection.Set("verification", json::Value::String("repository_verified"));
  data["selection"] = std::move(selection);
  json::Value object = json::Value::MakeObject();
  for (auto& [k, v] : data) object.Set(k, std::move(v));  // std::map: keys sorted

  // Made readable for the text output, so active_profile is shown as "active profile". The sources
  // in cx keep their underscores.
  std::string profile_source = source_of("profile");
  std::replace(profile_source.begin(), profile_source.end(), '_', ' ');
  // Every value here may come from outside (a repository name from a file,
  // a source from the environment): all pass the terminal sanitiser.
  std::string text =
      fmt::format("Repository: {} ({})\nLogin: {}\nSelected by: {}\nPermissions: {}",
                  shown(cx.repository), shown(cx.repository_uuid), shown(cx.profile),
                  shown(profile_source), shown(permissionLabel(session.Profile.Policy)));
  if (remembered) text += "\nRemembered login: " + shown(*remembered) + " (" + status + ")";

  // Null for a login without version 2 data; otherwise it points into session and is valid as long
  // as that is.
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  std::optional<accountLabel> label = recordedAccountLabel(session.Profile.AuthType, v2, labels);
  text += "\nRecorded account: " + setupLabel(accountLabelText(label)) +
          "\nRepository access checked now. Account name is recorded; use auth doctor to refresh "
          "it.\nExisting MCP connections keep their own saved login; use context_get in your "
          "agent.";
  // Depends on the variable alone: the note appears whenever it is set and not empty, even if this
  // run took its login from elsewhere.
  if (auto env = app.getenv("QUINDA_PROFILE"); env && !env->empty()) {
    text += "\nQUINDA_PROFILE overrides remembered repository choices.";
  }
  return accountResult(app, "context.show", std::move(object), text, cx, session.selectionWarnings);
}

}  // namespace quinda::app
