// Compiled by tests that expect the compiler to refuse a mistake, and to
// take the same call without it: FIELD_NAME a literal field name, FMT_CALL
// the arguments of a {} call, LEVEL_USE a use of a logger's level.
#include "scrivane/scrivane.h"

#if defined(FIELD_NAME)
void logWithAField() { scrivane::GetLogger("x").Info("m", scrivane::Field(FIELD_NAME, 3)); }
#elif defined(FMT_CALL)
void logWithATemplate() { scrivane::GetLogger("x").InfoFmt(FMT_CALL); }
#elif defined(LEVEL_USE)
bool useTheLevel() { return scrivane::GetLogger("x").level LEVEL_USE; }
#endif
