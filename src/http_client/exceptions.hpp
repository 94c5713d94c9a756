// SPDX-License-Identifier: Apache-2.0
// Errors of the HTTP client. A failed transfer raises one type of this hierarchy, chosen from the
// libcurl result code by get_error_class(); HTTP statuses never raise here (callers raise
// HTTPError themselves when a status means failure to them).
//
//   RequestException (std::runtime_error)
//     HTTPClientError      unspecified client-side failure
//     HTTPError            HTTP-level failure, raised by callers
//     ConnectionError      the connection failed to open or broke down: "offline"
//       ProxyError         proxy or name resolution failed
//       SSLError           the TLS layer failed
//       ConnectTimeout     also a Timeout: every libcurl time-out, caught as a connection error
//     Timeout
//     TooManyRedirects
//     InvalidURL           also an InvalidValueError
//
// The intermediate classes derive virtually from RequestException, so a ConnectTimeout holds one
// RequestException and is caught unambiguously as ConnectionError, Timeout, RequestException and
// std::exception.
//
// Each error carries its message and, optionally, the Request and Response of the failed call
// (shared, so the error may outlive the call). When only a response is given, the request is
// taken from it. Error objects hold no shared mutable state.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace quildo {

class Request;
class Response;

// Marker of errors that mean "a value given to us is malformed" (catch as InvalidValueError).
// Not derived from std::exception, so that an InvalidURL stays an unambiguous std::exception.
class InvalidValueError {
 public:
  virtual ~InvalidValueError() = default;
};

class RequestException : public std::runtime_error {
 public:
  explicit RequestException(const std::string& message, std::shared_ptr<const Request> request = nullptr,
                            std::shared_ptr<Response> response = nullptr);
  // The request and response of the failed call; null when not attached.
  const std::shared_ptr<const Request>& request() const { return request_; }
  const std::shared_ptr<Response>& response() const { return response_; }

 private:
  std::shared_ptr<const Request> request_;
  std::shared_ptr<Response> response_;
};

#define QUILDO_HTTP_ERROR_CTOR(NAME, ...)                                                     \
  explicit NAME(const std::string& message, std::shared_ptr<const Request> request = nullptr, \
                std::shared_ptr<Response> response = nullptr)                                 \
      : RequestException(message, request, response) __VA_OPT__(, ) __VA_ARGS__ {}

class HTTPClientError : public virtual RequestException {
 public:
  QUILDO_HTTP_ERROR_CTOR(HTTPClientError)
};

class HTTPError : public virtual RequestException {
 public:
  QUILDO_HTTP_ERROR_CTOR(HTTPError)
};

class ConnectionError : public virtual RequestException {
 public:
  QUILDO_HTTP_ERROR_CTOR(ConnectionError)
};

class ProxyError : public ConnectionError {
 public:
  QUILDO_HTTP_ERROR_CTOR(ProxyError, ConnectionError(message, request, response))
};

class SSLError : public ConnectionError {
 public:
  QUILDO_HTTP_ERROR_CTOR(SSLError, ConnectionError(message, request, response))
};

class Timeout : public virtual RequestException {
 public:
  QUILDO_HTTP_ERROR_CTOR(Timeout)
};

class ConnectTimeout : public ConnectionError, public Timeout {
 public:
  QUILDO_HTTP_ERROR_CTOR(ConnectTimeout, ConnectionError(message, request, response),
                         Timeout(message, request, response))
};

class TooManyRedirects : public virtual RequestException {
 public:
  QUILDO_HTTP_ERROR_CTOR(TooManyRedirects)
};

class InvalidURL : public virtual RequestException, public InvalidValueError {
 public:
  QUILDO_HTTP_ERROR_CTOR(InvalidURL)
};

#undef QUILDO_HTTP_ERROR_CTOR

// The error types that a libcurl result code can map to.
enum class ErrorClass {
  http_client_error,
  connection_error,
  invalid_url,
  proxy_error,
  connect_timeout,
  ssl_error,
  too_many_redirects,
};

// The error type for a libcurl result code (CURLcode as an int); codes without a better class
// give ErrorClass::http_client_error.
ErrorClass get_error_class(int curl_code);

// The class name, such as "ConnectTimeout".
const char* error_class_name(ErrorClass cls);

// Throws an error of type `cls` with the message and attachments.
[[noreturn]] void raise_error(ErrorClass cls, const std::string& message,
                              std::shared_ptr<const Request> request = nullptr,
                              std::shared_ptr<Response> response = nullptr);

}  // namespace quildo
