// useRoutes: the route table of the metadata service, behind the rate limit that Start installs.
#pragma once

#include "http/router.h"
#include "token/manager.h"

namespace qor::server {

// Installs, in this order: GET and HEAD "/" (GetVersions), and in the group "/latest" the token
// route PUT "/api/token" (GenerateToken) and the token check for every other request, both on
// `manager`, which must outlive the router.
void useRoutes(http::Router& router, token::Manager& manager);

}  // namespace qor::server
