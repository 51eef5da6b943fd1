#include "internal/bitbucket/pagination.hpp"

#include <fmt/format.h>

#include "internal/bitbucket/testing.hpp"
#include "internal/json/write.hpp"

namespace quinda::bitbucket {
namespace {

using testbed::PaginatedRoute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;

constexpr const char* kPRs = "/2.0/repositories/acme/web/pullrequests";

std::vector<std::string> Items(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(fmt::format(R"({{"id":{}}})", i));
  return out;
}

// A list of total items that honours the page length asked for, like Bitbucket;
// its links name their page length unless link_length is false.
testbed::Route PageLengthRoute(std::string path, int total, bool link_length = true,
                               int default_length = 10) {
  testbed::Route r;
  r.method = "GET";
  r.path = path;
  r.host = testbed::kApiHost;
  r.respond = [path, total, link_length, default_length](const testbed::RecordedRequest& req) {
    int pagelen = req.Param("pagelen") ? std::atoi(req.Param("pagelen")->c_str()) : default_length;
    int page = req.Param("page") ? std::atoi(req.Param("page")->c_str()) : 1;
    int from = (page - 1) * pagelen;
    int count = std::max(0, std::min(pagelen, total - from));
    std::string body = R"({"values":[)";
    for (int i = 0; i < count; ++i) body += fmt::format(R"({}{{"id":{}}})", i ? "," : "", from + i);
    body += "]";
    if (from + count < total) {
      body += link_length
                  ? fmt::format(R"(,"next":"https://api.bitbucket.org{}?page={}&pagelen={}")", path,
                                page + 1, pagelen)
                  : fmt::format(R"(,"next":"https://api.bitbucket.org{}?page={}")", path, page + 1);
    }
    body += "}";
    return JsonReply(200, body);
  };
  return r;
}

testbed::Route PageRoute(std::string path, std::string body, int times = -1) {
  return Answer("GET", std::move(path), JsonReply(200, std::move(body)), times);
}

class PaginateTest : public FakeAPITest {
 protected:
  Status Read(const std::string& path, PageOptions options, PageResult& out,
              const QueryValues* query = nullptr) {
    return client_->Paginate(Context::Background(), path, query, options, out);
  }
  void SetUp() override {
    FakeAPITest::SetUp();
    client_ = MakeClient();
  }
  std::shared_ptr<Client> client_;
};

TEST_F(PaginateTest, ReadsEveryPageWithDefaultBounds) {
  fake_->AddRoute(PaginatedRoute(kPRs, {Items(0, 50), Items(50, 50), Items(100, 50)}));
  PageResult out;
  ASSERT_TRUE(Read(kPRs, {}, out));
  EXPECT_EQ(out.Values.size(), 150u);
  EXPECT_EQ(out.Values.front(), R"({"id":0})");
  EXPECT_EQ(out.Values.back(), R"({"id":149})");
  EXPECT_EQ(out.Pages, 3);
  EXPECT_FALSE(out.Truncated);
  EXPECT_EQ(out.Next, "");
  auto seen = APIRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, std::string(kPRs) + "?pagelen=50");
  EXPECT_EQ(seen[1].target, std::string(kPRs) + "?page=2&pagelen=50");
  std::int64_t bytes = 0;
  EXPECT_GT(out.Bytes, 0);
  for (const auto& v : out.Values) bytes += static_cast<std::int64_t>(v.size());
  EXPECT_GT(out.Bytes, bytes);
}

TEST_F(PaginateTest, ItemBoundShrinksTheLastPageAndReportsTheNextOne) {
  fake_->AddRoute(PageLengthRoute(kPRs, 200));
  PageResult out;
  ASSERT_TRUE(Read(kPRs, PageOptions{.MaxItems = 120}, out));
  EXPECT_EQ(out.Values.size(), 120u);
  EXPECT_EQ(out.Values.back(), R"({"id":119})");
  auto seen = APIRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].Param("pagelen"), "20");
  // Page 3 of 50 items is renumbered page 6 of 20, so it starts at item 100.
  EXPECT_EQ(seen[2].Param("page"), "6");
  for (int i = 0; i < 120; ++i) EXPECT_EQ(out.Values[i], fmt::format(R"({{"id":{}}})", i));
  EXPECT_TRUE(out.Truncated);
  EXPECT_EQ(out.Next, std::string(kPRs) + "?page=7&pagelen=20");
}

TEST_F(PaginateTest, PageBoundStopsWithTheContinuation) {
  fake_->AddRoute(PaginatedRoute(kPRs, {Items(0, 2), Items(2, 2)}));
  PageResult out;
  ASSERT_TRUE(Read(kPRs + std::string("?state=OPEN"), PageOptions{.MaxPages = 1}, out));
  EXPECT_EQ(out.Pages, 1);
  EXPECT_EQ(out.Values.size(), 2u);
  EXPECT_TRUE(out.Truncated);
  EXPECT_EQ(out.Next, std::string(kPRs) + "?pagelen=50&state=OPEN&page=2");
  EXPECT_EQ(APIRequests().size(), 1u);
}

TEST_F(PaginateTest, ByteBoundStopsAfterThePageThatReachedIt) {
  fake_->AddRoute(PaginatedRoute(kPRs, {Items(0, 2), Items(2, 2)}));
  PageResult first;
  ASSERT_TRUE(Read(kPRs, PageOptions{.MaxPages = 1}, first));
  PageResult out;
  ASSERT_TRUE(Read(kPRs, PageOptions{.MaxBytes = first.Bytes}, out));
  EXPECT_EQ(out.Pages, 1);
  EXPECT_EQ(out.Bytes, first.Bytes);
  EXPECT_TRUE(out.Truncated);
}

TEST_F(PaginateTest, PageLargerThanTheBytesLeftFails) {
  fake_->AddRoute(PaginatedRoute(kPRs, {Items(0, 2), Items(2, 2)}));
  PageResult first;
  ASSERT_TRUE(Read(kPRs, PageOptions{.MaxPages = 1}, first));
  PageResult out;
  Status st = Read(kPRs, PageOptions{.MaxBytes = first.Bytes + 10}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(RecordOf(st.error()).Code, "response_too_large");
  EXPECT_EQ(out.Values.size(), 2u);  // the first page stays in the result
  EXPECT_EQ(out.Pages, 1);
}

TEST_F(PaginateTest, TimeBoundCoversTheWholeCall) {
  testbed::Reply slow = JsonReply(200, R"({"values":[]})");
  slow.delay = 5s;
  fake_->AddRoute(Answer("GET", kPRs, slow));
  PageResult out;
  Status st = Read(kPRs, PageOptions{.Timeout = 100ms}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(DeadlineExceeded()));
  EXPECT_EQ(clierr::Exit(st.error()), 8);
}

TEST_F(PaginateTest, RepeatedLinkIsACycle) {
  const std::string self =
      R"({"values":[1],"next":"https://api.bitbucket.org/2.0/repositories/acme/web/pullrequests?page=2"})";
  fake_->AddRoute(PageRoute(kPRs, self));
  PageResult out;
  Status st = Read(kPRs, {}, out);
  auto rec = RecordOf(st.error());
  EXPECT_EQ(rec.Code, "pagination_cycle");
  EXPECT_EQ(rec.Message, "Bitbucket pagination link repeated");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_EQ(out.Pages, 2);
  EXPECT_EQ(out.Values.size(), 2u);
}

TEST_F(PaginateTest, OffOriginLinksAreRefusedKeepingThePageItems) {
  for (const char* next :
       {"https://evil.example/2.0/repositories/acme/web/pullrequests?page=2",
        "http://api.bitbucket.org/2.0/repositories/acme/web/pullrequests?page=2",
        "https://api.bitbucket.org:8443/2.0/repositories/acme/web/pullrequests?page=2",
        "https://user@api.bitbucket.org/2.0/repositories/acme/web/pullrequests?page=2",
        "/2.0/repositories/acme/web/pullrequests?page=2"}) {
    fake_->ClearRoutes();
    fake_->AddRoute(PageRoute(kPRs, fmt::format(R"({{"values":[1,2],"next":"{}"}})", next)));
    PageResult out;
    Status st = Read(kPRs, {}, out);
    auto rec = RecordOf(st.error());
    EXPECT_EQ(rec.Code, "unsafe_pagination_link") << next;
    EXPECT_EQ(rec.Message, "refusing cross-origin pagination link");
    EXPECT_EQ(rec.ExitCode, 7);
    EXPECT_THAT(out.Values, ElementsAre("1", "2")) << next;
  }
  EXPECT_EQ(APIRequests().size(), 5u);
  EXPECT_THAT(StorageRequests(), IsEmpty());
}

TEST_F(PaginateTest, PageThatIgnoresTheBoundIsRefused) {
  fake_->AddRoute(PaginatedRoute(kPRs, {Items(0, 50)}));
  PageResult out;
  Status st = Read(kPRs, PageOptions{.MaxItems = 10}, out);
  auto rec = RecordOf(st.error());
  EXPECT_EQ(rec.Code, "pagination_item_bound_ignored");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_THAT(out.Values, IsEmpty());
  EXPECT_EQ(APIRequests().at(0).Param("pagelen"), "10");
}

// A link that names its page but not its length is a page of the length the
// server just used: it is renumbered to the items left like any other.
TEST_F(PaginateTest, LinkWithoutItsPageLengthIsStillBounded) {
  fake_->AddRoute(PageLengthRoute(kPRs, 200, /*link_length=*/false, /*default_length=*/50));
  PageResult out;
  ASSERT_TRUE(Read(kPRs, PageOptions{.MaxItems = 60}, out));
  ASSERT_EQ(out.Values.size(), 60u);
  EXPECT_EQ(out.Values[50], R"({"id":50})");
  EXPECT_EQ(out.Values.back(), R"({"id":59})");
  auto seen = APIRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, std::string(kPRs) + "?page=6&pagelen=10");
}

TEST_F(PaginateTest, AnswersThatAreNoListPageAreRefused) {
  for (const char* body : {"[1,2]", "not json", R"({"values":{}})", R"({"values":[],"next":7})"}) {
    fake_->ClearRoutes();
    fake_->AddRoute(PageRoute(kPRs, body));
    PageResult out;
    Status st = Read(kPRs, {}, out);
    auto rec = RecordOf(st.error());
    EXPECT_EQ(rec.Code, "invalid_pagination") << body;
    EXPECT_EQ(rec.Message, "Bitbucket page is not a recognized paginated response") << body;
    EXPECT_EQ(out.Pages, 1);
  }
}

TEST_F(PaginateTest, ObjectWithoutValuesIsAnEmptyPage) {
  fake_->AddRoute(PageRoute(kPRs, R"({"size":0})"));
  PageResult out;
  ASSERT_TRUE(Read(kPRs, {}, out));
  EXPECT_THAT(out.Values, IsEmpty());
  EXPECT_EQ(out.Pages, 1);
}

TEST_F(PaginateTest, ItemsKeepTheirExactText) {
  fake_->AddRoute(PageRoute(
      kPRs, "{\"values\" : [ {\"t\": \"caf\\u00e9\" , \"n\":1.50} ,\n\"x\", null,[ ] ]}"));
  PageResult out;
  ASSERT_TRUE(Read(kPRs, {}, out));
  EXPECT_THAT(out.Values, ElementsAre(R"({"t": "caf\u00e9" , "n":1.50})", R"("x")", "null", "[ ]"));
}

// A walk that takes the items as values reads the same pages, under the same
// bounds, and gives each item as its text parsed the way every answer is.
TEST_F(PaginateTest, ParsedItemsAreTheTextsAsAnswersRead) {
  fake_->AddRoute(PageLengthRoute(kPRs, 200));
  PageResult texts, values;
  ASSERT_TRUE(Read(kPRs, PageOptions{.MaxItems = 120}, texts));
  ASSERT_TRUE(Read(kPRs, PageOptions{.MaxItems = 120, .Parsed = true}, values));
  EXPECT_THAT(values.Values, IsEmpty());
  EXPECT_THAT(texts.Items, IsEmpty());
  ASSERT_EQ(values.Items.size(), texts.Values.size());
  for (std::size_t i = 0; i < texts.Values.size(); ++i) {
    EXPECT_EQ(json::Write(values.Items[i]), texts.Values[i]);
  }
  EXPECT_EQ(values.Pages, texts.Pages);
  EXPECT_EQ(values.Bytes, texts.Bytes);
  EXPECT_EQ(values.Truncated, texts.Truncated);
  EXPECT_EQ(values.Next, texts.Next);

  fake_->ClearRoutes();
  fake_->AddRoute(PageRoute(kPRs, R"({"values":[1,2,3]})"));
  PageResult over;
  Status st = Read(kPRs, PageOptions{.MaxItems = 2, .Parsed = true}, over);
  ASSERT_FALSE(st);
  EXPECT_EQ(RecordOf(st.error()).Code, "pagination_item_bound_ignored");
}

TEST_F(PaginateTest, CallerQueryMapCarriesThePageLength) {
  fake_->AddRoute(PaginatedRoute(kPRs, {Items(0, 3)}));
  QueryValues q{{"pagelen", {"10"}}, {"state", {"MERGED"}}};
  PageResult out;
  ASSERT_TRUE(Read(kPRs, {}, out, &q));
  EXPECT_EQ(APIRequests().at(0).query, "pagelen=10&state=MERGED");
  EXPECT_EQ(q.at("pagelen"), std::vector<std::string>{"10"});  // the caller's map is untouched
}

TEST_F(PaginateTest, PinnedPaginationStopsAtALinkIntoAnotherRepository) {
  fake_->AddRoute(PageRoute(
      kPRs,
      R"({"values":[1],"next":"https://api.bitbucket.org/2.0/repositories/acme/other/pullrequests?page=2"})"));
  auto pinned = client_->WithRepositoryTarget("acme/web");
  ASSERT_TRUE(pinned);
  PageResult out;
  Status st = (*pinned)->Paginate(Context::Background(), kPRs, nullptr, {}, out);
  auto rec = RecordOf(st.error());
  EXPECT_EQ(rec.Code, "repository_target_changed");
  EXPECT_EQ(rec.ExitCode, 4);
  EXPECT_THAT(out.Values, ElementsAre("1"));
  EXPECT_EQ(APIRequests().size(), 1u);
}

// A continuation must name the listed collection itself; one that leaves it,
// or that a hop could make another route, is refused unsent.
TEST_F(PaginateTest, LinksOutOfTheListedCollectionAreRefused) {
  for (const char* next : {"/2.0/repositories/acme/other/pullrequests",
                           "/2.0/repositories/acme/web/pullrequests/1/comments",
                           "/2.0/repositories/acme/web/../other/pullrequests",
                           "/2.0/repositories/acme/web%2F..%2Fother/pullrequests"}) {
    SCOPED_TRACE(next);
    fake_->ClearRoutes();
    const std::size_t before = APIRequests().size();
    fake_->AddRoute(PageRoute(
        kPRs,
        std::string(R"({"values":[1],"next":"https://api.bitbucket.org)") + next + R"(?page=2"})"));
    PageResult out;
    Status st = client_->Paginate(Context::Background(), kPRs, nullptr, {}, out);
    auto rec = RecordOf(st.error());
    EXPECT_EQ(rec.Code, "unsafe_pagination_link");
    EXPECT_EQ(rec.ExitCode, 7);
    EXPECT_THAT(out.Values, ElementsAre("1"));
    EXPECT_EQ(APIRequests().size() - before, 1u);
  }
}

// A collection that moved (a renamed repository) answers the first request by
// a redirect within the origin; its continuations name where it is now.
TEST_F(PaginateTest, ContinuationsFollowTheCollectionThatAnswered) {
  const std::string moved = "/2.0/repositories/acme/renamed/pullrequests";
  fake_->AddRoute(testbed::RedirectRoute("GET", kPRs, "https://api.bitbucket.org" + moved, 301));
  fake_->AddRoute(testbed::PaginatedRoute(moved, {{"1"}, {"2"}}));
  PageResult out;
  ASSERT_TRUE(client_->Paginate(Context::Background(), kPRs, nullptr, {}, out));
  EXPECT_THAT(out.Values, ElementsAre("1", "2"));
}

// The workspace and the repository may each be spelt by either name a
// repository read confirmed for the asked path, whichever name that path
// uses; without the confirmed names only the letter case and the braces of a
// UUID may differ.
TEST(SameCollection, EitherConfirmedNameStandsForTheOther) {
  const std::string ws = "{99999999-8888-7777-6666-555555555555}";
  const std::string repo = "{11111111-2222-3333-4444-555555555555}";
  const RepositoryIdentity known{repo, ws, "repo", "ws"};
  const std::string byUUID = "/2.0/repositories/" + ws + "/" + repo + "/pullrequests";
  const std::string bySlug = "/2.0/repositories/ws/repo/pullrequests";
  struct Case {
    std::string asked, candidate;
    bool confirmed;  // whether known is passed
    bool same;
  };
  const Case cases[] = {
      {byUUID, bySlug, true, true},
      {bySlug, byUUID, true, true},
      {byUUID, "/2.0/repositories/WS/" + repo + "/pullrequests/", true, true},
      {"/2.0/repositories/ws/" + repo + "/pullrequests",
       "/2.0/repositories/" + ws + "/repo/pullrequests", true, true},
      {byUUID,
       "/2.0/repositories/99999999-8888-7777-6666-555555555555/"
       "11111111-2222-3333-4444-555555555555/pullrequests",
       false, true},
      {byUUID, bySlug, false, false},
      {bySlug, byUUID, false, false},
      {byUUID, "/2.0/repositories/ws/other/pullrequests", true, false},
      {byUUID, "/2.0/repositories/other/repo/pullrequests", true, false},
      {byUUID, "/2.0/repositories/ws/repo/pipelines", true, false},
      {bySlug, "/2.0/repositories/repo/ws/pullrequests", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + " as " + c.candidate);
    EXPECT_EQ(SameCollection(c.asked, c.candidate, c.confirmed ? known : RepositoryIdentity{}),
              c.same);
  }
}

TEST(BoundPageSize, Table) {
  struct Case {
    const char* path;
    int left;
    const char* want;
  };
  for (Case c :
       {Case{"/2.0/x", 1000, "/2.0/x?pagelen=50"},
        Case{"/2.0/x?pagelen=10", 1000, "/2.0/x?pagelen=10"},
        Case{"/2.0/x?pagelen=0", 1000, "/2.0/x?pagelen=50"},
        Case{"/2.0/x?pagelen=abc", 1000, "/2.0/x?pagelen=50"},
        Case{"/2.0/x?pagelen=80", 1000, "/2.0/x?pagelen=50"},
        Case{"/2.0/x?pagelen=30", 20, "/2.0/x?pagelen=20"},
        Case{"/2.0/x?pagelen=20", 20, "/2.0/x?pagelen=20"},
        Case{"/2.0/x?q=a+b&pagelen=5&pagelen=70", 1000, "/2.0/x?pagelen=5&pagelen=70&q=a+b"},
        Case{"/2.0/x", 0, "/2.0/x"},
        // Numbered pages keep their first item.
        Case{"/2.0/x?page=3&pagelen=50", 20, "/2.0/x?page=6&pagelen=20"},
        Case{"/2.0/x?page=3&pagelen=50", 7, "/2.0/x?page=21&pagelen=5"},
        Case{"/2.0/x?page=1&pagelen=50", 7, "/2.0/x?page=1&pagelen=7"},
        Case{"/2.0/x?page=2&pagelen=50", 50, "/2.0/x?page=2&pagelen=50"},
        Case{"/2.0/x?page=3", 20, "/2.0/x?page=3"},
        Case{"/2.0/x?page=abcdef&pagelen=50", 20, "/2.0/x?page=abcdef&pagelen=20"}}) {
    auto b = boundPageSize(c.path, std::nullopt, c.left);
    ASSERT_TRUE(b) << c.path;
    EXPECT_EQ(b->path, c.want) << c.path;
    EXPECT_FALSE(b->query.has_value());
  }
  EXPECT_FALSE(boundPageSize("/2.0/x?q=%zz", std::nullopt, 10));
  // A numbered page without its length takes the length it is known to have.
  EXPECT_EQ(boundPageSize("/2.0/x?page=3", std::nullopt, 20, 50)->path, "/2.0/x?page=6&pagelen=20");
  EXPECT_EQ(boundPageSize("/2.0/x?page=3", std::nullopt, 20, 10)->path, "/2.0/x?page=3");
  EXPECT_EQ(boundPageSize("/2.0/x", std::nullopt, 20, 50)->path, "/2.0/x?pagelen=20");
}

TEST(BoundPageSize, QueryMapIsCopiedAndThePathLeftAlone) {
  QueryValues q{{"pagelen", {"abc"}}};
  auto b = boundPageSize("/2.0/x?pagelen=10", q, 1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/2.0/x?pagelen=10");
  ASSERT_TRUE(b->query);
  EXPECT_EQ(b->query->at("pagelen"), std::vector<std::string>{"50"});
  auto empty = boundPageSize("/2.0/x", QueryValues{}, 7);
  EXPECT_EQ(empty->query->at("pagelen"), std::vector<std::string>{"7"});
}

TEST(DecodeListPage, MemberNamesMatchWithoutCaseAndTheLastWins) {
  auto p = decodeListPage(R"({"Values":[1],"values":[2,3],"NEXT":"n1","next":null})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_THAT(p->values, ElementsAre("2", "3"));
  EXPECT_EQ(p->next, "n1");
  auto nulls = decodeListPage(R"({"values":null})");
  ASSERT_TRUE(nulls);
  EXPECT_THAT(nulls->values, IsEmpty());
}

// The page read once with its items as values follows the same member rule
// and refuses the same pages as the page read for its item texts, and each
// item is its text as every answer is parsed: a repeated key keeps its last
// value, a number its text, bad UTF-8 reads as U+FFFD.
TEST(DecodeListPage, ItemsAsValuesAreTheTextsParsedAsAnswers) {
  const std::string bodies[] = {
      R"({"Values":[1],"values":[{"b":1,"a":2,"b":3}],"NEXT":"n1","next":null,"pagelen":2})",
      R"({"values":[{"n":1.50e3,"s":"café"},"x",null,[]]})",
      "{\"values\":[\"\xff\"]}",
      R"({"values":null})",
      R"({"size":0})",
      "[1,2]",
      "not json",
      R"({"values":{}})",
      R"({"values":[],"next":7})",
      R"({"values":[1,})",
  };
  for (const std::string& body : bodies) {
    auto texts = decodeListPage(body);
    auto values = decodeListPageItems(body);
    ASSERT_EQ(texts.has_value(), values.has_value()) << body;
    if (!texts) {
      EXPECT_EQ(texts.error().Message(), values.error().Message()) << body;
      continue;
    }
    EXPECT_THAT(values->values, IsEmpty()) << body;
    EXPECT_EQ(values->next, texts->next) << body;
    EXPECT_EQ(values->pagelen, texts->pagelen) << body;
    ASSERT_EQ(values->items.size(), texts->values.size()) << body;
    for (std::size_t i = 0; i < texts->values.size(); ++i) {
      auto parsed = json::Parse(texts->values[i], AnswerParseOptions());
      ASSERT_TRUE(parsed) << body;
      EXPECT_EQ(json::Write(values->items[i]), json::Write(*parsed)) << body;
    }
  }
  auto repeated = decodeListPageItems(R"({"values":[{"b":1,"a":2,"b":3}]})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(json::Write(repeated->items.at(0)), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace quinda::bitbucket
