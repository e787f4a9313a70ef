#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ProxyVariables.h"
#include "env/Ipv4Address.h"
#include "env/ProxyBypass.h"
#include "env/Url.h"
#include "env/WindowsProxyUtil.h"

using namespace Quorlen;

namespace {

TEST(Url, ParsesSchemeHostPortPathAndQuery) {
  struct Case {
    const char* text;
    bool secure;
    int port;
    const char* host;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"http://example.com", false, 80, "example.com", "/", ""},
      {"https://example.com", true, 443, "example.com", "/", ""},
      {"HTTPS://Example.COM/A/b", true, 443, "Example.COM", "/A/b", ""},
      {"http://example.com:8080/x?y=1", false, 8080, "example.com", "/x", "?y=1"},
      {"https://h:8443", true, 8443, "h", "/", ""},
      {"http://h/?", false, 80, "h", "/", "?"},
      {"http://h/p?q=a:1/b", false, 80, "h", "/p", "?q=a:1/b"},
      {"http://h/path:99", false, 80, "h", "/path:99", ""},  // a colon in the path does not count
      {"http://h:70000/", false, 70000 & 0xFFFF, "h", "/", ""},  // kept in 16 bits
      {"ftp://h:21/x", false, 80, "", "/", ""},
      {"example.com/x", false, 80, "", "/", ""},
      {"", false, 80, "", "/", ""},
  };
  for (const Case& c : cases) {
    const Chrome::Url url(c.text);
    EXPECT_EQ(url.isSecure(), c.secure) << c.text;
    EXPECT_EQ(url.getPort(), c.port) << c.text;
    EXPECT_EQ(url.host(), c.host) << c.text;
    EXPECT_EQ(url.getPath(), c.path) << c.text;
    EXPECT_EQ(url.getQuery(), c.query) << c.text;
  }
}

TEST(Ipv4Address, ParsesLikeInetAton) {
  struct Case {
    const char* text;
    uint32_t value;
    bool invalid;
  };
  const Case cases[] = {
      {"192.168.1.20", 0xC0A80114u, false},
      {"10.0.0.1", 0x0A000001u, false},
      {"255.255.255.255", 0xFFFFFFFFu, false},
      {"1.2.3", 0x01020003u, false},  // the last part fills 16 bits
      {"1.2.65535", 0x0102FFFFu, false},
      {"1.65536", 0x01010000u, false},    // 24 bits
      {"16909060", 0x01020304u, false},   // one part: the whole value
      {"0x7f.1", 0x7F000001u, false},     // hexadecimal
      {"010.0.0.1", 0x08000001u, false},  // octal
      {"0xC0.0250.1.1", 0xC0A80101u, false},
      {"0.0.0.0", 0, true},  // all zero counts as invalid
      {"0", 0, true},
      {"", 0, false},  // empty host: address 0, not invalid
      {"1.2.3.256", 0, true},
      {"256.1.1.1", 0, true},
      {"1.2.65536", 0, true},
      {"1.16777216", 0, true},
      {"4294967296", 0, true},
      {"1.2.3.4.5", 0, true},  // a fifth part
      {"1..3.4", 0, true},     // an empty part
      {"1.2.3.", 0, true},
      {".1.2.3", 0, true},
      {"08.1.1.1", 0, true},  // 8 is no octal digit
      {"example.com", 0, true},
      {"1.2.3.4x", 0, true},
      {" 1.2.3.4", 0, true},
      {"-1.2.3.4", 0, true},
  };
  for (const Case& c : cases) {
    const Ipv4Address address(c.text);
    EXPECT_EQ(address.value(), c.value) << "'" << c.text << "'";
    EXPECT_EQ(address.isInvalid(), c.invalid) << "'" << c.text << "'";
  }
}

TEST(WildcardMatch, MatchesStarsIgnoringCase) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"www.example.com", "*.example.com", true},
      {"WWW.EXAMPLE.COM", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"a.b.example.com", "*.example.com", true},
      {"host", "host", true},
      {"host", "HOST", true},
      {"host", "hos", false},
      {"hos", "host", false},
      {"anything", "*", true},
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"", "x", false},
      {"internal-7.corp", "internal-*.corp", true},
      {"internal-.corp", "internal-*.corp", true},
      {"internal-7.corp.net", "internal-*.corp", false},
      {"abcabd", "*abd", true},  // the star tries every position
      {"abc", "a*c*", true},
      {"ac", "a*b*c", false},
      {"a.b.c", "*.*", true},
      {"abc", "*.*", false},
      {"xaab", "*ab", true},  // the star gives back what it took too early
      {"abab", "*ab*ab", true},
      {"abab", "*ab*abab", false},
      {"ab", "a**b", true},  // a run of stars is one star
      {"axyb", "a**b", true},
      {"a*b", "a**b", true},
      {"host", "**", true},
      {"", "**", true},
      {"host.lan", "***.LAN", true},
      {"host.lan", "**x", false},
      {"a*c", "a*c", true},
      {"abc", "a?c", false},  // "?" is no wildcard
      {"a?c", "a?c", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcardMatch(c.text, c.pattern), c.match)
        << "'" << c.text << "' against '" << c.pattern << "'";
}

// Patterns with many stars against a long host that almost matches: every
// combination of star positions fails, and the match must not try them all.
TEST(WildcardMatch, ManyStarsAgainstALongHostEndQuickly) {
  const std::string as(64, 'a');
  EXPECT_FALSE(wildcardMatch(as.c_str(), "*a*a*a*a*a*a*a*ab"));
  EXPECT_TRUE(wildcardMatch((as + "b").c_str(), "*a*a*a*a*a*a*a*ab"));
  const std::string longHost(250, 'a');
  std::string manyStars;
  for (int i = 0; i < 40; ++i) manyStars += "*a";
  EXPECT_FALSE(wildcardMatch(longHost.c_str(), (manyStars + "*b").c_str()));
  EXPECT_TRUE(wildcardMatch((longHost + "b").c_str(), (manyStars + "*b").c_str()));
}

TEST(ProxyBypass, MatchesEntriesByTheirRules) {
  struct Case {
    std::string url;
    std::string list;
    bool bypass;
  };
  const std::string longEntry(256, 'a');
  const std::string longestEntry(255, 'a');
  const std::vector<Case> cases = {
      // Domain suffix: the host must be longer than the entry.
      {"http://www.corp.example/x", ".corp.example", true},
      {"http://WWW.CORP.EXAMPLE/x", ".corp.example", true},
      {"http://corp.example/x", ".corp.example", false},
      {"http://xcorp.example/x", ".corp.example", false},
      // Host patterns.
      {"https://Build-7.Lab.Local/", "build-*.lab.local", true},
      {"https://build.lab.local/", "build-*.lab.local", false},
      {"http://intranet/", "intranet", true},
      {"http://intranet.corp/", "intranet", false},
      {"http://localhost/", "<local>", false},  // no special entries
      {"http://<local>/", "<local>", true},
      // IPv4 entries.
      {"http://10.1.2.3/", "10.1.2.3", true},
      {"http://10.1.2.4/", "10.1.2.3", false},
      {"http://10.1.200.9/", "10.1.0.0/16", true},
      {"http://10.2.0.1/", "10.1.0.0/16", false},
      {"http://203.0.113.9/", "0.0.0.0/0", true},
      {"http://203.0.113.9/", "1.2.3.4/-5", true},       // a negative length is 0
      {"http://203.0.113.9/", "203.0.113.8/99", false},  // more than 32 is 32
      {"http://203.0.113.9/", "203.0.113.9/99", true},
      {"http://0.0.0.0/", "0.0.0.0/0", false},  // the all-zero address never matches
      {"http://example.com/", "0.0.0.0/0", false},
      {"http://10.1.2.3/", "266.1.2.3", true},  // only the low bytes of the numbers count
      {"http://0x0a.1.2.3/", "10.1.2.3", true},
      // Ports.
      {"https://secure.example:8443/", "secure.example:8443", true},
      {"https://secure.example/", "secure.example:8443", false},
      {"https://secure.example/", "secure.example:443", true},
      {"http://secure.example/", "secure.example:80", true},
      {"http://10.0.0.1:3128/", "10.0.0.0/8:3128", true},
      {"http://10.0.0.1:3129/", "10.0.0.0/8:3128", false},
      // An entry with a scheme never matches.
      {"http://example.com/", "http://example.com", false},
      {"https://example.com/", "https://*", false},
      // Lists.
      {"http://b.test/", "a.test; b.test ;c.test", true},
      {"http://c.test/", "a.test;b.test;  c.test  ", true},
      {"http://d.test/", "a.test;b.test;c.test", false},
      {"http://d.test/", "", false},
      {"ftp://anything/", "a.test;;b.test", true},  // an empty entry matches an empty host
      {"http://x.test/", "a.test;;b.test", false},
      {"http://" + longestEntry + "/", longestEntry, true},
      {"http://" + longEntry + "/", longEntry + ";other", false},  // 256 characters: ignored
      {"http://other/", longEntry + ";other", true},
  };
  for (const Case& c : cases) {
    const Chrome::Url url(c.url);
    EXPECT_EQ(matchProxyBypassList(url, c.list.c_str(), ';'), c.bypass)
        << c.url << " with bypass list '" << c.list << "'";
  }
}

TEST(ProxyBypass, HonoursTheSeparatorItIsGiven) {
  const Chrome::Url url("http://b.test/");
  EXPECT_TRUE(matchProxyBypassList(url, "a.test,b.test", ','));
  EXPECT_FALSE(matchProxyBypassList(url, "a.test,b.test", ';'));
  EXPECT_FALSE(matchProxyBypassList(url, nullptr, ';'));
}

// The proxy variables of the process, set for one test and restored after it.
class ProxyEnvironmentTest : public testing::Test {
 protected:
  QuorlenTest::ClearedProxyVariables proxyVariables;
};

TEST_F(ProxyEnvironmentTest, PicksTheVariableOfTheSchemeAndAppliesTheBypassList) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    const char* url;
    const char* proxy;  // empty: none applies
  };
  const Case cases[] = {
      {{}, "https://api.test/", ""},
      {{{"https_proxy", "http://127.0.0.1:3128"}}, "https://api.test/", "127.0.0.1:3128"},
      {{{"https_proxy", "http://127.0.0.1:3128"}}, "http://api.test/", ""},
      {{{"HTTPS_PROXY", "127.0.0.1:3128/"}}, "https://api.test/", "127.0.0.1:3128"},
      {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https://api.test/", "a:1"},
      {{{"http_proxy", "HTTP://proxy.test:8080/"}}, "http://api.test/x", "proxy.test:8080"},
      {{{"HTTP_PROXY", "proxy.test:8080"}}, "http://api.test/x", "proxy.test:8080"},
      {{{"all_proxy", "socks5h://s:1080"}}, "https://api.test/", "socks5h://s:1080"},
      {{{"ALL_PROXY", "fallback:1"}, {"http_proxy", "own:2"}}, "http://api.test/", "own:2"},
      {{{"ALL_PROXY", "fallback:1"}, {"http_proxy", "own:2"}}, "https://api.test/", "fallback:1"},
      {{{"https_proxy", "p:1"}, {"no_proxy", "localhost,.internal.test, api.test"}},
       "https://api.test/",
       ""},
      {{{"https_proxy", "p:1"}, {"no_proxy", "localhost,.internal.test"}},
       "https://svc.internal.test/",
       ""},
      {{{"https_proxy", "p:1"}, {"no_proxy", "localhost,.internal.test"}},
       "https://api.test/",
       "p:1"},
      {{{"https_proxy", "p:1"}, {"NO_PROXY", "127.0.0.0/8;*.lan"}}, "https://127.0.0.1:9/", ""},
      {{{"https_proxy", "p:1"}, {"NO_PROXY", "127.0.0.0/8;*.lan"}}, "https://nas.LAN/", ""},
      {{{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "https://api.test/", ""},
  };
  for (const Case& c : cases) {
    proxyVariables.clear();
    std::string described;
    for (const auto& [name, value] : c.variables) {
      setenv(name, value, 1);
      described += std::string(name) + "=" + value + " ";
    }
    WindowsProxyUtil util;
    const bool found = util.findProxy(c.url);
    EXPECT_EQ(found, *c.proxy != 0) << described << c.url;
    EXPECT_EQ(util.getProxy(), c.proxy) << described << c.url;
  }
}

TEST_F(ProxyEnvironmentTest, ProxyStringAddsCredentialsOnlyWhenBothAreGiven) {
  setenv("https_proxy", "127.0.0.1:3128", 1);
  WindowsProxyUtil util;
  ASSERT_TRUE(util.findProxy("https://api.test/"));
  EXPECT_EQ(util.proxyString("alice", "s3cret"), "alice:s3cret@127.0.0.1:3128");
  EXPECT_EQ(util.proxyString("alice", ""), "127.0.0.1:3128");
  EXPECT_EQ(util.proxyString("", "s3cret"), "127.0.0.1:3128");
  EXPECT_EQ(util.proxyString(nullptr, "s3cret"), "127.0.0.1:3128");
  EXPECT_EQ(util.proxyString("alice", nullptr), "127.0.0.1:3128");

  // The object may be asked again: a URL that is bypassed empties the proxy.
  setenv("no_proxy", "api.test", 1);
  EXPECT_FALSE(util.findProxy("https://api.test/"));
  EXPECT_EQ(util.getProxy(), "");
}

// The task's credentials go after a scheme, percent-encoded there, and take
// the place of credentials that the variable already carries: they are the
// user's answer to the proxy's request for authentication.
TEST_F(ProxyEnvironmentTest, ProxyStringPutsOneCredentialPartAfterTheScheme) {
  struct Case {
    const char* variable;
    const char* user;
    const char* password;
    const char* result;
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "alice", "s3cret", "alice:s3cret@127.0.0.1:3128"},
      {"http://127.0.0.1:3128/", "alice", "s3cret", "alice:s3cret@127.0.0.1:3128"},
      {"h:3128", "a b", "p@ss", "a b:p@ss@h:3128"},  // the plain form takes them as they are
      {"socks5://h:1080", "alice", "s3cret", "socks5://alice:s3cret@h:1080"},
      {"socks5h://h:1080/", "alice", "s3cret", "socks5h://alice:s3cret@h:1080"},
      {"https://h", "alice", "s3cret", "https://alice:s3cret@h"},
      {"HTTPS://h:443/x@y", "alice", "s3cret", "HTTPS://alice:s3cret@h:443/x@y"},
      {"https://h", "a@b", "p:w/ %?#", "https://a%40b:p%3Aw%2F%20%25%3F%23@h"},
      {"https://h", "\xC3\xA9t\xC3\xA9", "-._~", "https://%C3%A9t%C3%A9:-._~@h"},
      // Credentials in the variable give way to the task's.
      {"old:pw@h:3128", "alice", "s3cret", "alice:s3cret@h:3128"},
      {"http://old:pw@h:3128", "alice", "s3cret", "alice:s3cret@h:3128"},
      {"socks5://old:pw@h:1080", "alice", "s3cret", "socks5://alice:s3cret@h:1080"},
      {"https://o@ld:p@w@h", "alice", "s3cret", "https://alice:s3cret@h"},
      // Without the task's credentials the variable stays as it is.
      {"socks5://old:pw@h:1080", "alice", "", "socks5://old:pw@h:1080"},
      {"old:pw@h:3128", "", "", "old:pw@h:3128"},
      {"https://h", nullptr, nullptr, "https://h"},
  };
  for (const Case& c : cases) {
    setenv("https_proxy", c.variable, 1);
    WindowsProxyUtil util;
    ASSERT_TRUE(util.findProxy("https://api.test/")) << c.variable;
    EXPECT_EQ(util.proxyString(c.user, c.password), c.result)
        << c.variable << " with '" << (c.user ? c.user : "(null)") << "'";
  }
}

}  // namespace
