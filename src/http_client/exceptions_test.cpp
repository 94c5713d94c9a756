// SPDX-License-Identifier: Apache-2.0
#include "http_client/exceptions.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace quildo {
namespace {

// Throws the class for `code` and reports which of the catchable bases it was caught as.
struct Caught {
  // Each flag below is set by its own separate try, so one thrown class can be recorded under
  // several bases at once.
  bool request_exception = false;
  bool connection_error = false;
  bool timeout = false;
  bool invalid_value = false;
  bool std_exception = false;
};

// The same error is rethrown five times. A single try with five catch clauses would stop at the
// first clause that matches and hide the other bases.
Caught classify(int code) {
  Caught c;
  // Builds the class for `code` and throws it with the message "boom". Each try below calls this
  // again to get a fresh throw.
  auto rethrow = [&] { raise_error(get_error_class(code), "boom"); };
  try {
    rethrow();
  } catch (const RequestException&) {
    c.request_exception = true;
  } catch (...) {
  }
  try {
    rethrow();
  } catch (const ConnectionError&) {
    c.connection_error = true;
  } catch (...) {
  }
  try {
    rethrow();
  } catch (const Timeout&) {
    c.timeout = true;
  } catch (...) {
  }
  try {
    rethrow();
  } catch (const InvalidValueError&) {
    c.invalid_value = true;
  } catch (...) {
  }
  try {
    rethrow();
  } catch (const std::exception& e) {
    // This is true only when the message arrives intact as well, so it checks the text passes
    // through and not only the type.
    c.std_exception = std::string(e.what()) == "boom";
  } catch (...) {
  }
  return c;
}

TEST(ErrorClassTest, TableOfCurlCodes) {
  struct Case {
    int code;
    ErrorClass cls;
  } cases[] = {
      {CURLE_UNSUPPORTED_PROTOCOL, ErrorClass::connection_error},
      {CURLE_FAILED_INIT, ErrorClass::http_client_error},
      {CURLE_URL_MALFORMAT, ErrorClass::invalid_url},
      {CURLE_NOT_BUILT_IN, ErrorClass::http_client_error},
      {CURLE_COULDNT_RESOLVE_PROXY, ErrorClass::proxy_error},
      {CURLE_COULDNT_RESOLVE_HOST, ErrorClass::proxy_error},
      {CURLE_COULDNT_CONNECT, ErrorClass::connection_error},
      {CURLE_OPERATION_TIMEDOUT, ErrorClass::connect_timeout},
      {CURLE_SSL_CONNECT_ERROR, ErrorClass::ssl_error},
      {CURLE_TOO_MANY_REDIRECTS, ErrorClass::too_many_redirects},
      {CURLE_SSL_ENGINE_NOTFOUND, ErrorClass::ssl_error},
      {CURLE_SSL_ENGINE_SETFAILED, ErrorClass::ssl_error},
      {CURLE_SEND_ERROR, ErrorClass::connection_error},
      {CURLE_RECV_ERROR, ErrorClass::connection_error},
      {CURLE_SSL_CERTPROBLEM, ErrorClass::ssl_error},
      {CURLE_SSL_CIPHER, ErrorClass::ssl_error},
      {CURLE_SSL_ENGINE_INITFAILED, ErrorClass::ssl_error},
      {CURLE_SSL_SHUTDOWN_FAILED, ErrorClass::ssl_error},
      // Not in the table: a failed peer verification is not a connection error.
      {CURLE_PEER_FAILED_VERIFICATION, ErrorClass::http_client_error},
      {CURLE_WRITE_ERROR, ErrorClass::http_client_error},
      {9999, ErrorClass::http_client_error},
  };
  // SCOPED_TRACE tags any failure with the code being checked. The streamed name shows which class
  // was returned instead of the expected one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(get_error_class(c.code), c.cls) << error_class_name(get_error_class(c.code));
  }
}

TEST(ErrorClassTest, CatchableAsTheirBases) {
  struct Case {
    int code;
    bool connection_error;
    bool timeout;
    bool invalid_value;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, true, false, false},                             // ProxyError
      {CURLE_OPERATION_TIMEDOUT, true, true, false},                                // ConnectTimeout
      {CURLE_SSL_CONNECT_ERROR, true, false, false},                                // SSLError
      {CURLE_URL_MALFORMAT, false, false, true},                                    // InvalidURL
      {CURLE_TOO_MANY_REDIRECTS, false, false, false},  {60, false, false, false},  // HTTPClientError
  };
  // Every row is expected to be catchable as RequestException and as std::exception. Only the
  // three middle flags change from row to row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Caught caught = classify(c.code);
    EXPECT_TRUE(caught.request_exception);
    EXPECT_TRUE(caught.std_exception);
    EXPECT_EQ(caught.connection_error, c.connection_error);
    EXPECT_EQ(caught.timeout, c.timeout);
    EXPECT_EQ(caught.invalid_value, c.invalid_value);
  }
}

// EXPECT_THROW wraps an inner try. The inner try catches only ConnectionError, where FAIL fires.
// Otherwise the HTTPError escapes, and the outer check then requires it to still be a
// RequestException.
TEST(ErrorClassTest, HttpErrorIsNotAConnectionError) {
  EXPECT_THROW(
      {
        try {
          throw HTTPError("server responded with 503 status code");
        } catch (const ConnectionError&) {
          FAIL() << "HTTPError caught as ConnectionError";
        }
      },
      RequestException);
}

}  // namespace
}  // namespace quildo
