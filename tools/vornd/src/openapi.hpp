#pragma once
// The OpenAPI document of vornd's HTTP API, merged at build time from
// tools/vornd/openapi/*.json and served at /api/openapi.json.

#include <string_view>

namespace vornd {

extern const std::string_view kOpenApiDocument;

}  // namespace vornd
