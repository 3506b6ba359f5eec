// A file-system source that reaches into the engine.
#include "fileops/errors.h"
  #  include "net/socket_io.h"
