// SPDX-License-Identifier: Apache-2.0
#include "http_client/exceptions.hpp"

#include <curl/curl.h>

#include "http_client/client.hpp"

namespace quildo {

RequestException::RequestException(const std::string& message, std::shared_ptr<const Request> request,
                                   std::shared_ptr<Response> response)
    : std::runtime_error(message), request_(std::move(request)), response_(std::move(response)) {
  // An explicitly given request takes precedence. Only when it is null is the request taken from
  // the attached response.
  if (!request_ && response_) request_ = response_->request();
}

// Time-outs, including a low-speed abort, become ConnectTimeout, which is a ConnectionError. Code
// that treats connection errors as being offline therefore sees them too. An unsupported scheme is
// grouped with connection failures, not with malformed URLs.
ErrorClass get_error_class(int curl_code) {
  switch (curl_code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorClass::connection_error;
    case CURLE_URL_MALFORMAT:
      return ErrorClass::invalid_url;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorClass::proxy_error;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorClass::connection_error;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorClass::connect_timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorClass::ssl_error;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorClass::too_many_redirects;
    default:
      // Includes CURLE_FAILED_INIT, CURLE_NOT_BUILT_IN and a failed peer verification
      // (CURLE_PEER_FAILED_VERIFICATION): not connection errors.
      return ErrorClass::http_client_error;
  }
}

// ErrorClass::http_client_error leaves the switch, and so does any value outside the enum. Both
// end at the final return, so every input yields a name.
const char* error_class_name(ErrorClass cls) {
  switch (cls) {
    case ErrorClass::connection_error:
      return "ConnectionError";
    case ErrorClass::invalid_url:
      return "InvalidURL";
    case ErrorClass::proxy_error:
      return "ProxyError";
    case ErrorClass::connect_timeout:
      return "ConnectTimeout";
    case ErrorClass::ssl_error:
      return "SSLError";
    case ErrorClass::too_many_redirects:
      return "TooManyRedirects";
    case ErrorClass::http_client_error:
      break;
  }
  return "HTTPClientError";
}

// The request and response are moved into the thrown object, so the error keeps them alive after
// the call ends.
void raise_error(ErrorClass cls, const std::string& message, std::shared_ptr<const Request> request,
                 std::shared_ptr<Response> response) {
  // Every case throws, so none falls through. http_client_error and any value outside the enum
  // reach the throw after the switch, and the function never returns.
  switch (cls) {
    case ErrorClass::connection_error:
      throw ConnectionError(message, std::move(request), std::move(response));
    case ErrorClass::invalid_url:
      throw InvalidURL(message, std::move(request), std::move(response));
    case ErrorClass::proxy_error:
      throw ProxyError(message, std::move(request), std::move(response));
    case ErrorClass::connect_timeout:
      throw ConnectTimeout(message, std::move(request), std::move(response));
    case ErrorClass::ssl_error:
      throw SSLError(message, std::move(request), std::move(response));
    case ErrorClass::too_many_redirects:
      throw TooManyRedirects(message, std::move(request), std::move(response));
    case ErrorClass::http_client_error:
      break;
  }
  throw HTTPClientError(message, std::move(request), std::move(response));
}

}  // namespace quildo
