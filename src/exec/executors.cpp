/*
 * Binds the four production executor functions to the Runner's dispatch slots, one per slot.
 */
#include "exec/executor.h"

#include "exec/api_exec.h"
#include "exec/local_exec.h"
#include "exec/ssh_exec.h"
#include "exec/winrm_exec.h"

namespace tess {

Executors defaultExecutors() {
  return Executors{
      .api = execAPI,
      .local = execLocal,
      .winrm = execWinRM,
      .ssh = execSSH,
  };
}

}  // namespace tess
