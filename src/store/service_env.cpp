/*
 * Builds a service's URL and its SERVICE_* environment from the service's fields; serviceEnv calls
 * serviceURL for SERVICE_URL.
 */
#include "store/service_env.h"

namespace tess {

std::string serviceURL(const Service& svc) {
  std::string url = svc.protocol + "://" + svc.host;
  bool defaultPort =
      (svc.protocol == "http" && svc.port == 80) || (svc.protocol == "https" && svc.port == 443);
  if (svc.port > 0 && !defaultPort) url += ":" + std::to_string(svc.port);
  if (!svc.path.empty()) {
    if (svc.path[0] != '/') url += "/";
    url += svc.path;
  }
  return url;
}

StrMap serviceEnv(const Service& svc) {
  return StrMap{
      {"SERVICE_NAME", svc.name}, {"SERVICE_PROTOCOL", svc.protocol},
      {"SERVICE_HOST", svc.host}, {"SERVICE_PORT", svc.port > 0 ? std::to_string(svc.port) : ""},
      {"SERVICE_PATH", svc.path}, {"SERVICE_URL", serviceURL(svc)},
  };
}

}  // namespace tess
