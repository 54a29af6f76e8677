#pragma once
// Where the parameter store's client finds its credentials, region and endpoint.
//
// Credentials: the environment variables AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN when set), else the [default]
// profile of the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials: aws_access_key_id, aws_secret_access_key,
// aws_session_token). Instance metadata, container credentials, SSO and other
// profiles are not read.
// Region: AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1".
// Endpoint: AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL, else
// https://ssm.<region>.amazonaws.com (a local endpoint for tests).

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/net/aws/sigv4.h"
#include "quarnLib/net/http/URI.h"

namespace quarn::net::aws {

/// The credentials, or NotFound "No AWS credentials found" naming where it looked.
ErrorOr<Credentials> findCredentials() noexcept;

string::Str findRegion();

/// The Systems Manager endpoint for `region`.
http::URI findEndpoint(string::StrView region);

} // namespace quarn::net::aws
