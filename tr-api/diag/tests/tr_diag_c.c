/* The header must serve C translation units too. */
#include "tr_diag.h"

int tr_diag_test_from_c(int value)
{
    TR_WARNING("from C %d", value);
    return __LINE__ - 1;
}
