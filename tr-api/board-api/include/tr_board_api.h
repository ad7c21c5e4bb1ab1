/* Types and functions of the board's main API that the instrument libraries
 * call. The API itself lives outside these libraries: on the board its
 * library provides the functions, in tests a simulated one does.
 */
#ifndef TR_BOARD_API_H
#define TR_BOARD_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An input or output channel; 0 is channel 1. Values come from callers and
 * outside records: code that receives one from outside reads it as an int
 * before trusting it to be one of these. */
typedef enum {
    TR_CH_1 = 0,
    TR_CH_2 = 1,
    TR_CH_3 = 2,
    TR_CH_4 = 3
} tr_channel_t;

/* Board model code as the board API reports it. The sentinel makes the
 * enumeration int-sized; readers still take the code as an int, since a
 * negative one lies outside its values. */
typedef enum {
    TR_HP_MODEL_1 = 1,   /* what the LCR meter assumes when the API cannot say */
    TR_HP_MODEL_11 = 11, /* 11 and 12: boards that cannot take the LCR module */
    TR_HP_MODEL_12 = 12,
    TR_HP_MODEL_INT_RANGE_ = 0x7fffffff
} tr_HPeModels_t;

/* ---- Signal generator and board model (used by the LCR meter) ----------
 * Every function returns 0 or an error code of the API, whose text
 * tr_GetError gives (NULL is possible from an outside library: callers
 * print it as empty). Channels are output channels. */

typedef enum {
    TR_WAVEFORM_SINE = 0,
    TR_WAVEFORM_SQUARE = 1,
    TR_WAVEFORM_TRIANGLE = 2
} tr_waveform_t;

int tr_GenReset(void);
int tr_GenAmp(tr_channel_t channel, float amplitude);
int tr_GenOffset(tr_channel_t channel, float offset);
int tr_GenWaveform(tr_channel_t channel, tr_waveform_t waveform);
/* Frequency in Hz; tr_GenFreqDirect changes it without restarting the
 * signal and takes whole hertz. */
int tr_GenFreq(tr_channel_t channel, float frequency);
int tr_GenFreqDirect(tr_channel_t channel, uint32_t frequency);
int tr_GenOutEnable(tr_channel_t channel);
int tr_GenOutDisable(tr_channel_t channel);
int tr_GenResetTrigger(tr_channel_t channel);
const char* tr_GetError(int code);
/* The board's model code into *model. */
int tr_HPGetModel(tr_HPeModels_t* model);

#ifdef __cplusplus
}
#endif

#endif
