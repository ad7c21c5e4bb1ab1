/* Calls from C, where an enumeration parameter may carry any int. Also keeps
 * the public header compiling as C. */
#include <tr_ptcc.h>

const char* ptcc_error_text_of(int code);

const char* ptcc_error_text_of(int code)
{
    return tr_PtccGetErrorText((tr_ptcc_error)code);
}
