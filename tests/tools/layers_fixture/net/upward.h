#pragma once
// An engine header that reaches up into the protocol helpers.
#include "common/error.h"
#include "http/answers.h"
