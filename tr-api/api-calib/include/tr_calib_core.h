/* The calibration core as libtr-calib uses it. The core is not part of
 * libtr-calib: the application links it (on the board its own library, in
 * tests and in simulation tr-calib-sim), and libtr-calib leaves these symbols
 * to that link.
 *
 * Records from the core hold enumerations (the channel) that may carry any
 * int; libtr-calib reads them as ints before trusting them.
 */
#ifndef TR_CALIB_CORE_H
#define TR_CALIB_CORE_H

#include <tr_board_api.h>

#include <cstdint>
#include <memory>
#include <string>

/* Fast ADC channels the core measures at most. */
constexpr int TR_CALIB_MAX_ADC_CHANNELS = 4;

/* Number of fast ADC input channels of the board (at most 4). */
int getADCChannels();

/* The core's calibration manager: coefficients set per channel are pending
 * until updateCalib(channel) and then updateAcqFilter(channel) put them in
 * force for the acquisitions. One object per core; not thread-safe beyond
 * what the core promises. */
class CCalibMan {
public:
    enum ClalibValue {
        F_AA = 4,
        F_BB = 5,
        F_PP = 6,
        F_KK = 7
    };

    CCalibMan();
    ~CCalibMan();
    CCalibMan(const CCalibMan&) = delete;
    CCalibMan& operator=(const CCalibMan&) = delete;

    int setCalibValue(tr_channel_t channel, ClalibValue value, double data);
    int updateCalib(tr_channel_t channel);
    int updateAcqFilter(tr_channel_t channel);
    /* Input range mode: 1 selects the first row of the search grid. */
    int getModeLV_HV();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/* The core's oscilloscope: here only the measurement records it fills. */
class COscilloscope {
public:
    struct DataPassAutoFilter {
        double level = 0;
        double V = 0;
        double Vraw = 0;
        double mean = 0;
        double D = 0;
        uint32_t AA = 0;
        uint32_t BB = 0;
        uint32_t PP = 0;
        uint32_t KK = 0;
        tr_channel_t channel = TR_CH_1;
        bool valid = false;
    };
    /* One record per fast ADC input channel, in channel order. */
    struct DataPassAutoFilterSync {
        DataPassAutoFilter ch[TR_CALIB_MAX_ADC_CHANNELS];
    };
};

/* Records and selectors of the calibration parameters. */
typedef enum {
    TR_CALIB_CH1 = 0,
    TR_CALIB_CH2,
    TR_CALIB_CH3,
    TR_CALIB_CH4
} tr_channel_calib_t;
typedef enum {
    TR_CALIB_DC = 0,
    TR_CALIB_AC = 1
} tr_acq_ac_dc_mode_calib_t;
typedef enum {
    TR_CALIB_GEN_X1 = 0,
    TR_CALIB_GEN_X5 = 1
} tr_gen_gain_calib_t;
typedef enum {
    TR_CALIB_FILTER_KEEP = 0,
    TR_CALIB_FILTER_DEFAULT = 1
} tr_calib_filter_mode;

/* The four filter coefficients of a fast ADC channel. */
typedef struct {
    uint32_t aa;
    uint32_t bb;
    uint32_t pp;
    uint32_t kk;
} channel_filter_t;

/* An integer gain with an integer offset. */
typedef struct {
    uint32_t gain;
    int32_t offset;
} uint_gain_calib_t;

/* The full parameter set; the same 672 bytes on every target. */
typedef struct {
    uint8_t dataStructureId;
    uint8_t version;
    uint8_t reserved0[2];
    int32_t model;
    channel_filter_t fastAdcFilter[TR_CALIB_MAX_ADC_CHANNELS];
    channel_filter_t fastAdcFilter_1_20[TR_CALIB_MAX_ADC_CHANNELS];
    uint_gain_calib_t fastAdc[2][TR_CALIB_MAX_ADC_CHANNELS];      /* [DC, AC] */
    uint_gain_calib_t fastAdc_1_20[2][TR_CALIB_MAX_ADC_CHANNELS]; /* [DC, AC] */
    uint_gain_calib_t fastDac[2][2];                              /* [x1, x5][channel] */
    uint8_t reserved1[376];
} tr_calib_params_t;

static_assert(sizeof(tr_calib_params_t) == 672, "parameter set layout");

int calib_Init(bool factoryZone);
int calib_InitModel(tr_HPeModels_t model, bool factoryZone, bool adjust);
int calib_GetVersion(unsigned char* version);
int calib_GetIsError(bool* error);
tr_calib_params_t calib_GetParams();
tr_calib_params_t calib_GetDefaultCalib(bool filterZero);
tr_calib_params_t calib_GetUniversalDefaultCalib(bool filterZero, uint8_t dataStructureId);
int calib_Reset(bool factoryZone, bool withFilter, tr_calib_filter_mode mode, unsigned char version);
int calib_LoadFromFactoryZone(bool convertToNew);
int calib_WriteDirectlyParams(tr_calib_params_t* params, bool factoryZone, bool keepFilter);
int calib_SetParams(tr_calib_params_t* params);
int calib_GetEEPROM(unsigned char** data, unsigned short* size, bool factoryZone);
int calib_ConvertEEPROM(unsigned char* data, unsigned short size, tr_calib_params_t* out);
int calib_ConvertToOld(tr_calib_params_t* params);
int calib_Print(tr_calib_params_t* params);
int calib_GetFastADCFilter(tr_channel_calib_t channel, channel_filter_t* out);
int calib_GetFastADCFilter_1_20(tr_channel_calib_t channel, channel_filter_t* out);
int calib_GetFastADCCalibValue(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode, double* gain,
                               int* offset, uint_gain_calib_t* calib);
int calib_GetFastADCCalibValue_1_20(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode, double* gain,
                                    int* offset, uint_gain_calib_t* calib);
int calib_GetFastDACCalibValue(tr_channel_calib_t channel, tr_gen_gain_calib_t gain, double* value,
                               int* offset, uint_gain_calib_t* calib);
/* Name of a calibration parameter by universal identifier; empty if unknown. */
std::string getNameOfUniversalId(uint16_t id);

#endif
