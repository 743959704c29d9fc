/*
 * Maps errno values to the kinds that later decisions read. Several numbers share a kind: EACCES
 * and EPERM are both Denied. Any number not listed is Other.
 */
#include "core/result.h"

#include <cerrno>

namespace tess {

ErrorKind errnoKind(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::Exists;
    case EACCES:
    case EPERM: return ErrorKind::Denied;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case ECANCELED: return ErrorKind::Canceled;
    case ECONNREFUSED: return ErrorKind::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL: return ErrorKind::Unreachable;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return ErrorKind::Reset;
    default: return ErrorKind::Other;
  }
}

}  // namespace tess
