// Compiled by two tests: with FIELD_NAME a literal that breaks the rule of
// field names, the compiler refuses it; with a good one, it compiles.
#include "scrivane/scrivane.h"

void logWithAField() { scrivane::GetLogger("x").Info("m", scrivane::Field(FIELD_NAME, 3)); }
