#include "program_variables.h"

namespace nkm7 {

ProgramVariables Program;

}  // namespace nkm7
