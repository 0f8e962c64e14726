/*
 * Runs the guard and the router over tables of cases, with no listener or socket involved. Each
 * row holds a request's parts and the expected result, and a loop compares that with what the
 * function returns. Rows do not affect one another, since both functions keep nothing between
 * calls.
 */
#include "oauth/request_guard.h"

#include <vector>

#include <gtest/gtest.h>

namespace zelto {
namespace {

constexpr std::string_view HOST = "localhost:4711";
constexpr std::string_view ORIGIN = "http://localhost:4711";

TEST(RequestGuard, AdmitsOnlyTheListenersOwnHostAndOrigin) {
  struct Case {
    const char* name;
    std::vector<http::HeaderView> headers;
    bool passes;
  };
  // The rows pin two different rules for repeated headers: a wrong Host followed by the right one
  // passes, because one match is enough, while a right Origin followed by "null" fails, because
  // each must match. In the last row neither name is recognised, so it fails for want of a Host,
  // not because of its "null".
  const Case cases[] = {
      {"host only", {{"Host", HOST}}, true},
      {"lower-case name", {{"host", HOST}}, true},
      {"upper-case name", {{"HOST", HOST}}, true},
      {"no headers", {}, false},
      {"no host", {{"Origin", ORIGIN}}, false},
      {"ip host", {{"Host", "127.0.0.1:4711"}}, false},
      {"capital host value", {{"Host", "LOCALHOST:4711"}}, false},
      {"host without port", {{"Host", "localhost"}}, false},
      {"other port", {{"Host", "localhost:4712"}}, false},
      {"port prefix", {{"Host", "localhost:471"}}, false},
      {"wrong then right host", {{"Host", "evil"}, {"Host", HOST}}, true},
      {"origin equal", {{"Host", HOST}, {"Origin", ORIGIN}}, true},
      {"origin name in any case", {{"Host", HOST}, {"oRiGiN", ORIGIN}}, true},
      {"origin null", {{"Host", HOST}, {"Origin", "null"}}, false},
      {"origin https",
       {{"Host", HOST}, {"Origin", "https://localhost:4711"}},
       false},
      {"origin ip",
       {{"Host", HOST}, {"Origin", "http://127.0.0.1:4711"}},
       false},
      {"origin with slash",
       {{"Host", HOST}, {"Origin", "http://localhost:4711/"}},
       false},
      {"empty origin", {{"Host", HOST}, {"Origin", ""}}, false},
      {"one origin wrong",
       {{"Origin", ORIGIN}, {"Host", HOST}, {"Origin", "null"}},
       false},
      {"two good origins",
       {{"Origin", ORIGIN}, {"Host", HOST}, {"Origin", ORIGIN}},
       true},
      {"look-alike names", {{"Hostx", HOST}, {"X-Origin", "null"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_passes_guard(c.headers, HOST, ORIGIN), c.passes);
  }
}

TEST(RouteFor, MatchesMethodAndTargetExactly) {
  struct Case {
    const char* method;
    const char* target;
    Route route;
  };
  // The query string is part of the target, so "/?x=1" is not the page; methods are compared with
  // case, so "get" finds no route.
  const Case cases[] = {
      {"GET", "/", Route::PAGE},
      {"GET", "/zelto-logo.png", Route::LOGO},
      {"POST", "/callback", Route::CALLBACK},
      {"HEAD", "/", Route::NOT_FOUND},
      {"get", "/", Route::NOT_FOUND},
      {"GET", "/?x=1", Route::NOT_FOUND},
      {"GET", "/index.html", Route::NOT_FOUND},
      {"GET", "/callback", Route::NOT_FOUND},
      {"POST", "/", Route::NOT_FOUND},
      {"GET", "/zelto-logo.png?v=2", Route::NOT_FOUND},
      {"POST", "/callback/", Route::NOT_FOUND},
      {"POST", "/callback?x", Route::NOT_FOUND},
      {"GET", "http://localhost:1/", Route::NOT_FOUND},
      {"GET", "//", Route::NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(route_for(c.method, c.target), c.route);
  }
}

}  // namespace
}  // namespace zelto
