#include "http_client/exceptions.hpp"

#include <curl/curl.h>

#include "http_client/client.hpp"

namespace quildo {

RequestException::RequestException(const std::string& message, std::shared_ptr<const Request> request,
                                   std::shared_ptr<Response> response)
    : std::runtime_error(message), request_(std::move(request)), response_(std::move(response)) {
  if (!request_ && response_) request_ = response_->request();
}

ErrorClass get_error_class(int curl_code) {
  switch (curl_code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorClass::ConnectionError;
    case CURLE_URL_MALFORMAT:
      return ErrorClass::InvalidURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorClass::ProxyError;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorClass::ConnectionError;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorClass::ConnectTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorClass::SSLError;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorClass::TooManyRedirects;
    default:
      // Includes CURLE_FAILED_INIT, CURLE_NOT_BUILT_IN and a failed peer verification
      // (CURLE_PEER_FAILED_VERIFICATION): not connection errors.
      return ErrorClass::HTTPClientError;
  }
}

const char* error_class_name(ErrorClass cls) {
  switch (cls) {
    case ErrorClass::ConnectionError:
      return "ConnectionError";
    case ErrorClass::InvalidURL:
      return "InvalidURL";
    case ErrorClass::ProxyError:
      return "ProxyError";
    case ErrorClass::ConnectTimeout:
      return "ConnectTimeout";
    case ErrorClass::SSLError:
      return "SSLError";
    case ErrorClass::TooManyRedirects:
      return "TooManyRedirects";
    case ErrorClass::HTTPClientError:
      break;
  }
  return "HTTPClientError";
}

void raise_error(ErrorClass cls, const std::string& message, std::shared_ptr<const Request> request,
                 std::shared_ptr<Response> response) {
  switch (cls) {
    case ErrorClass::ConnectionError:
      throw ConnectionError(message, std::move(request), std::move(response));
    case ErrorClass::InvalidURL:
      throw InvalidURL(message, std::move(request), std::move(response));
    case ErrorClass::ProxyError:
      throw ProxyError(message, std::move(request), std::move(response));
    case ErrorClass::ConnectTimeout:
      throw ConnectTimeout(message, std::move(request), std::move(response));
    case ErrorClass::SSLError:
      throw SSLError(message, std::move(request), std::move(response));
    case ErrorClass::TooManyRedirects:
      throw TooManyRedirects(message, std::move(request), std::move(response));
    case ErrorClass::HTTPClientError:
      break;
  }
  throw HTTPClientError(message, std::move(request), std::move(response));
}

}  // namespace quildo
