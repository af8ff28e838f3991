// AVC (H.264) video in transport streams, MP4 and Matroska: the stream is
// reduced to a container number, a level class from picture size and bit
// rates, and an audio class, and the triple is looked up in the AVC map.
#include "dms_msg.h"
#include "profile_common.h"

using dmsprofile::Size;

namespace {

const char* const kMp4 = "video/mp4";
const char* const kTts = "video/vnd.dlna.mpeg-tts";
const char* const kMpeg = "video/mpeg";
const char* const k3gpp = "video/3gpp";
const char* const kMkv = "video/x-matroska";

struct AvcRow {
    dlna_profile* profile;
    uint32_t container;
    int level;
    int audio;
};

dlna_profile kAvcRecords[] = {
    {"AVC_MP4_MP_SD_AC3", kMp4, "SD", 0},
    {"AVC_MP4_BL_L3L_SD_AAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_L3_SD_AAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_CIF30_AC3", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_L2_CIF30_AAC", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF15_AAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AAC_520", kMp4, "CIF15", 0},
    {"AVC_TS_MP_SD_AC3_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AC3_ISO", kMpeg, "SD", 0},
    {"AVC_TS_BL_CIF30_AC3_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AC3_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_940_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_940_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_MP_HD_AC3_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AC3_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_ISO", kMpeg, "HD", 0},
    {"AVC_TS_BL_CIF15_AAC_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_ISO", kMpeg, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_540_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_540_ISO", kMpeg, "CIF15", 0},
    {"AVC_MKV_MP_HD_AC3", kMkv, "HD", 0},
    {"AVC_MP4_MP_SD_AAC_MULT5", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_HEAAC_L2", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_MPEG1_L3", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_AAC_LTP", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_AAC_LTP_MULT5", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_AAC_LTP_MULT7", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_ATRAC3plus", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_BSAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_L3L_SD_HEAAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_CIF30_AAC_MULT5", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_HEAAC_L2", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_MPEG1_L3", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_AAC_LTP", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_AAC_LTP_MULT5", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_BSAC", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_BSAC_MULT5", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF15_HEAAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AMR", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AAC_LTP", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AAC_LTP_520", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_BSAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_L12_CIF15_HEAAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_L1B_QCIF15_HEAAC", kMp4, "QCIF15", 0},
    {"AVC_TS_MP_SD_AAC_MULT5", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_MULT5_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_MULT5_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_HEAAC_L2", kTts, "SD", 0},
    {"AVC_TS_MP_SD_HEAAC_L2_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_HEAAC_L2_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_MPEG1_L3", kTts, "SD", 0},
    {"AVC_TS_MP_SD_MPEG1_L3_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_MPEG1_L3_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT5", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT5_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT5_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT7", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT7_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT7_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_BSAC", kTts, "SD", 0},
    {"AVC_TS_MP_SD_BSAC_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_BSAC_ISO", kMpeg, "SD", 0},
    {"AVC_TS_BL_CIF30_AAC_MULT5", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_MULT5_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_MULT5_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_HEAAC_L2", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_HEAAC_L2_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_HEAAC_L2_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_MPEG1_L3", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_MPEG1_L3_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_MPEG1_L3_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_MULT5", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_MULT5_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_MULT5_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_MP_HD_AAC_MULT5", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_MULT5_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_MULT5_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_HEAAC_L2", kTts, "HD", 0},
    {"AVC_TS_MP_HD_HEAAC_L2_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_HEAAC_L2_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_MPEG1_L3", kTts, "HD", 0},
    {"AVC_TS_MP_HD_MPEG1_L3_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_MPEG1_L3_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT5", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT5_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT5_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT7", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT7_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT7_ISO", kMpeg, "HD", 0},
    {"AVC_TS_BL_CIF15_AAC_LTP", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_LTP_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_LTP_ISO", kMpeg, "CIF15", 0},
    {"AVC_TS_BL_CIF15_BSAC", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_BSAC_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_BSAC_ISO", kMpeg, "CIF15", 0},
    {"AVC_TS_MP_SD_AC3", kTts, "SD", 0},
    {"AVC_TS_BL_CIF30_AC3", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_940", kTts, "CIF30", 0},
    {"AVC_TS_MP_HD_AC3", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC", kTts, "HD", 0},
    {"AVC_TS_BL_CIF15_AAC", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_540", kTts, "CIF15", 0},
    {"AVC_3GPP_BL_CIF30_AMR_WBplus", k3gpp, "CIF30", 0},
    {"AVC_3GPP_BL_CIF15_AMR_WBplus", k3gpp, "CIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AAC", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AAC_LTP", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_HEAAC", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AMR_WBplus", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AMR", k3gpp, "QCIF15", 0},
    {"AVC_MKV_MP_HD_HEAAC_L4", kMkv, "HD", 0},
    {"AVC_MKV_MP_HD_MPEG1_L3", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_AAC_MULT5", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_HEAAC_L4", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_AC3", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_MPEG1_L3", kMkv, "HD", 0},
};

const AvcRow kAvcMap[] = {
    {&kAvcRecords[0], 10, 12, 18}, // AVC_MP4_MP_SD_AC3
    {&kAvcRecords[1], 10, 10, 1}, // AVC_MP4_BL_L3L_SD_AAC
    {&kAvcRecords[2], 10, 11, 1}, // AVC_MP4_BL_L3_SD_AAC
    {&kAvcRecords[3], 10, 8, 18}, // AVC_MP4_BL_CIF30_AC3
    {&kAvcRecords[4], 10, 7, 1}, // AVC_MP4_BL_L2_CIF30_AAC
    {&kAvcRecords[5], 10, 4, 1}, // AVC_MP4_BL_CIF15_AAC
    {&kAvcRecords[5], 10, 3, 1}, // AVC_MP4_BL_CIF15_AAC
    {&kAvcRecords[6], 10, 5, 1}, // AVC_MP4_BL_CIF15_AAC_520
    {&kAvcRecords[7], 18, 12, 18}, // AVC_TS_MP_SD_AC3_T
    {&kAvcRecords[8], 2, 12, 18}, // AVC_TS_MP_SD_AC3_ISO
    {&kAvcRecords[9], 18, 8, 18}, // AVC_TS_BL_CIF30_AC3_T
    {&kAvcRecords[10], 2, 8, 18}, // AVC_TS_BL_CIF30_AC3_ISO
    {&kAvcRecords[11], 18, 9, 1}, // AVC_TS_BL_CIF30_AAC_940_T
    {&kAvcRecords[12], 2, 9, 1}, // AVC_TS_BL_CIF30_AAC_940_ISO
    {&kAvcRecords[13], 18, 13, 18}, // AVC_TS_MP_HD_AC3_T
    {&kAvcRecords[14], 2, 13, 18}, // AVC_TS_MP_HD_AC3_ISO
    {&kAvcRecords[15], 18, 13, 1}, // AVC_TS_MP_HD_AAC_T
    {&kAvcRecords[16], 2, 13, 1}, // AVC_TS_MP_HD_AAC_ISO
    {&kAvcRecords[17], 18, 4, 1}, // AVC_TS_BL_CIF15_AAC_T
    {&kAvcRecords[18], 2, 4, 1}, // AVC_TS_BL_CIF15_AAC_ISO
    {&kAvcRecords[19], 18, 6, 1}, // AVC_TS_BL_CIF15_AAC_540_T
    {&kAvcRecords[20], 2, 6, 1}, // AVC_TS_BL_CIF15_AAC_540_ISO
    {&kAvcRecords[21], 12, 13, 18}, // AVC_MKV_MP_HD_AC3
    {&kAvcRecords[22], 10, 12, 3}, // AVC_MP4_MP_SD_AAC_MULT5
    {&kAvcRecords[23], 10, 12, 4}, // AVC_MP4_MP_SD_HEAAC_L2
    {&kAvcRecords[24], 10, 12, 5}, // AVC_MP4_MP_SD_MPEG1_L3
    {&kAvcRecords[25], 10, 12, 6}, // AVC_MP4_MP_SD_AAC_LTP
    {&kAvcRecords[26], 10, 12, 9}, // AVC_MP4_MP_SD_AAC_LTP_MULT5
    {&kAvcRecords[27], 10, 12, 15}, // AVC_MP4_MP_SD_AAC_LTP_MULT7
    {&kAvcRecords[28], 10, 12, 16}, // AVC_MP4_MP_SD_ATRAC3plus
    {&kAvcRecords[29], 10, 12, 17}, // AVC_MP4_MP_SD_BSAC
    {&kAvcRecords[30], 10, 12, 4}, // AVC_MP4_BL_L3L_SD_HEAAC
    {&kAvcRecords[31], 10, 8, 3}, // AVC_MP4_BL_CIF30_AAC_MULT5
    {&kAvcRecords[32], 10, 8, 4}, // AVC_MP4_BL_CIF30_HEAAC_L2
    {&kAvcRecords[33], 10, 8, 5}, // AVC_MP4_BL_CIF30_MPEG1_L3
    {&kAvcRecords[34], 10, 8, 6}, // AVC_MP4_BL_CIF30_AAC_LTP
    {&kAvcRecords[35], 10, 8, 9}, // AVC_MP4_BL_CIF30_AAC_LTP_MULT5
    {&kAvcRecords[36], 10, 8, 17}, // AVC_MP4_BL_CIF30_BSAC
    {&kAvcRecords[37], 10, 8, 20}, // AVC_MP4_BL_CIF30_BSAC_MULT5
    {&kAvcRecords[38], 10, 4, 4}, // AVC_MP4_BL_CIF15_HEAAC
    {&kAvcRecords[39], 10, 4, 21}, // AVC_MP4_BL_CIF15_AMR
    {&kAvcRecords[40], 10, 4, 6}, // AVC_MP4_BL_CIF15_AAC_LTP
    {&kAvcRecords[41], 10, 4, 6}, // AVC_MP4_BL_CIF15_AAC_LTP_520
    {&kAvcRecords[42], 10, 4, 17}, // AVC_MP4_BL_CIF15_BSAC
    {&kAvcRecords[43], 10, 4, 4}, // AVC_MP4_BL_L12_CIF15_HEAAC
    {&kAvcRecords[44], 10, 14, 4}, // AVC_MP4_BL_L1B_QCIF15_HEAAC
    {&kAvcRecords[45], 19, 12, 3}, // AVC_TS_MP_SD_AAC_MULT5
    {&kAvcRecords[46], 18, 12, 3}, // AVC_TS_MP_SD_AAC_MULT5_T
    {&kAvcRecords[47], 2, 12, 3}, // AVC_TS_MP_SD_AAC_MULT5_ISO
    {&kAvcRecords[48], 19, 12, 4}, // AVC_TS_MP_SD_HEAAC_L2
    {&kAvcRecords[49], 18, 12, 4}, // AVC_TS_MP_SD_HEAAC_L2_T
    {&kAvcRecords[50], 2, 12, 4}, // AVC_TS_MP_SD_HEAAC_L2_ISO
    {&kAvcRecords[51], 19, 12, 5}, // AVC_TS_MP_SD_MPEG1_L3
    {&kAvcRecords[52], 18, 12, 5}, // AVC_TS_MP_SD_MPEG1_L3_T
    {&kAvcRecords[53], 2, 12, 5}, // AVC_TS_MP_SD_MPEG1_L3_ISO
    {&kAvcRecords[54], 19, 12, 6}, // AVC_TS_MP_SD_AAC_LTP
    {&kAvcRecords[55], 18, 12, 6}, // AVC_TS_MP_SD_AAC_LTP_T
    {&kAvcRecords[56], 2, 12, 6}, // AVC_TS_MP_SD_AAC_LTP_ISO
    {&kAvcRecords[57], 19, 12, 9}, // AVC_TS_MP_SD_AAC_LTP_MULT5
    {&kAvcRecords[58], 18, 12, 9}, // AVC_TS_MP_SD_AAC_LTP_MULT5_T
    {&kAvcRecords[59], 2, 12, 9}, // AVC_TS_MP_SD_AAC_LTP_MULT5_ISO
    {&kAvcRecords[60], 19, 12, 15}, // AVC_TS_MP_SD_AAC_LTP_MULT7
    {&kAvcRecords[61], 18, 12, 15}, // AVC_TS_MP_SD_AAC_LTP_MULT7_T
    {&kAvcRecords[62], 2, 12, 15}, // AVC_TS_MP_SD_AAC_LTP_MULT7_ISO
    {&kAvcRecords[63], 19, 12, 17}, // AVC_TS_MP_SD_BSAC
    {&kAvcRecords[64], 18, 12, 17}, // AVC_TS_MP_SD_BSAC_T
    {&kAvcRecords[65], 2, 12, 17}, // AVC_TS_MP_SD_BSAC_ISO
    {&kAvcRecords[66], 19, 8, 3}, // AVC_TS_BL_CIF30_AAC_MULT5
    {&kAvcRecords[67], 18, 8, 3}, // AVC_TS_BL_CIF30_AAC_MULT5_T
    {&kAvcRecords[68], 2, 8, 3}, // AVC_TS_BL_CIF30_AAC_MULT5_ISO
    {&kAvcRecords[69], 19, 8, 4}, // AVC_TS_BL_CIF30_HEAAC_L2
    {&kAvcRecords[70], 18, 8, 4}, // AVC_TS_BL_CIF30_HEAAC_L2_T
    {&kAvcRecords[71], 2, 8, 4}, // AVC_TS_BL_CIF30_HEAAC_L2_ISO
    {&kAvcRecords[72], 19, 8, 5}, // AVC_TS_BL_CIF30_MPEG1_L3
    {&kAvcRecords[73], 18, 8, 5}, // AVC_TS_BL_CIF30_MPEG1_L3_T
    {&kAvcRecords[74], 2, 8, 5}, // AVC_TS_BL_CIF30_MPEG1_L3_ISO
    {&kAvcRecords[75], 19, 8, 6}, // AVC_TS_BL_CIF30_AAC_LTP
    {&kAvcRecords[76], 18, 8, 6}, // AVC_TS_BL_CIF30_AAC_LTP_T
    {&kAvcRecords[77], 2, 8, 6}, // AVC_TS_BL_CIF30_AAC_LTP_ISO
    {&kAvcRecords[78], 19, 8, 9}, // AVC_TS_BL_CIF30_AAC_LTP_MULT5
    {&kAvcRecords[79], 18, 8, 9}, // AVC_TS_BL_CIF30_AAC_LTP_MULT5_T
    {&kAvcRecords[80], 2, 8, 9}, // AVC_TS_BL_CIF30_AAC_LTP_MULT5_ISO
    {&kAvcRecords[81], 19, 13, 3}, // AVC_TS_MP_HD_AAC_MULT5
    {&kAvcRecords[82], 18, 13, 3}, // AVC_TS_MP_HD_AAC_MULT5_T
    {&kAvcRecords[83], 2, 13, 3}, // AVC_TS_MP_HD_AAC_MULT5_ISO
    {&kAvcRecords[84], 19, 13, 4}, // AVC_TS_MP_HD_HEAAC_L2
    {&kAvcRecords[85], 18, 13, 4}, // AVC_TS_MP_HD_HEAAC_L2_T
    {&kAvcRecords[86], 2, 13, 4}, // AVC_TS_MP_HD_HEAAC_L2_ISO
    {&kAvcRecords[87], 19, 13, 5}, // AVC_TS_MP_HD_MPEG1_L3
    {&kAvcRecords[88], 18, 13, 5}, // AVC_TS_MP_HD_MPEG1_L3_T
    {&kAvcRecords[89], 2, 13, 5}, // AVC_TS_MP_HD_MPEG1_L3_ISO
    {&kAvcRecords[90], 19, 13, 6}, // AVC_TS_MP_HD_AAC_LTP
    {&kAvcRecords[91], 18, 13, 6}, // AVC_TS_MP_HD_AAC_LTP_T
    {&kAvcRecords[92], 2, 13, 6}, // AVC_TS_MP_HD_AAC_LTP_ISO
    {&kAvcRecords[93], 19, 13, 9}, // AVC_TS_MP_HD_AAC_LTP_MULT5
    {&kAvcRecords[94], 18, 13, 9}, // AVC_TS_MP_HD_AAC_LTP_MULT5_T
    {&kAvcRecords[95], 2, 13, 9}, // AVC_TS_MP_HD_AAC_LTP_MULT5_ISO
    {&kAvcRecords[96], 19, 13, 15}, // AVC_TS_MP_HD_AAC_LTP_MULT7
    {&kAvcRecords[97], 18, 13, 15}, // AVC_TS_MP_HD_AAC_LTP_MULT7_T
    {&kAvcRecords[98], 2, 13, 15}, // AVC_TS_MP_HD_AAC_LTP_MULT7_ISO
    {&kAvcRecords[99], 19, 4, 6}, // AVC_TS_BL_CIF15_AAC_LTP
    {&kAvcRecords[100], 18, 4, 6}, // AVC_TS_BL_CIF15_AAC_LTP_T
    {&kAvcRecords[101], 2, 4, 6}, // AVC_TS_BL_CIF15_AAC_LTP_ISO
    {&kAvcRecords[102], 19, 4, 17}, // AVC_TS_BL_CIF15_BSAC
    {&kAvcRecords[103], 18, 4, 17}, // AVC_TS_BL_CIF15_BSAC_T
    {&kAvcRecords[104], 2, 4, 17}, // AVC_TS_BL_CIF15_BSAC_ISO
    {&kAvcRecords[105], 19, 12, 18}, // AVC_TS_MP_SD_AC3
    {&kAvcRecords[106], 19, 8, 18}, // AVC_TS_BL_CIF30_AC3
    {&kAvcRecords[107], 19, 8, 1}, // AVC_TS_BL_CIF30_AAC_940
    {&kAvcRecords[108], 19, 13, 18}, // AVC_TS_MP_HD_AC3
    {&kAvcRecords[109], 19, 13, 1}, // AVC_TS_MP_HD_AAC
    {&kAvcRecords[110], 19, 4, 1}, // AVC_TS_BL_CIF15_AAC
    {&kAvcRecords[111], 19, 4, 1}, // AVC_TS_BL_CIF15_AAC_540
    {&kAvcRecords[112], 20, 8, 22}, // AVC_3GPP_BL_CIF30_AMR_WBplus
    {&kAvcRecords[113], 20, 4, 22}, // AVC_3GPP_BL_CIF15_AMR_WBplus
    {&kAvcRecords[114], 20, 14, 26}, // AVC_3GPP_BL_QCIF15_AAC
    {&kAvcRecords[115], 20, 14, 6}, // AVC_3GPP_BL_QCIF15_AAC_LTP
    {&kAvcRecords[116], 20, 14, 4}, // AVC_3GPP_BL_QCIF15_HEAAC
    {&kAvcRecords[117], 20, 14, 22}, // AVC_3GPP_BL_QCIF15_AMR_WBplus
    {&kAvcRecords[118], 20, 14, 21}, // AVC_3GPP_BL_QCIF15_AMR
    {&kAvcRecords[119], 12, 13, 4}, // AVC_MKV_MP_HD_HEAAC_L4
    {&kAvcRecords[120], 12, 13, 5}, // AVC_MKV_MP_HD_MPEG1_L3
    {&kAvcRecords[121], 12, 14, 3}, // AVC_MKV_HP_HD_AAC_MULT5
    {&kAvcRecords[122], 12, 14, 4}, // AVC_MKV_HP_HD_HEAAC_L4
    {&kAvcRecords[123], 12, 14, 26}, // AVC_MKV_HP_HD_AC3
    {&kAvcRecords[124], 12, 14, 5}, // AVC_MKV_HP_HD_MPEG1_L3
    {nullptr, 0, 0, 0},
};

const Size kSetA[] = {{352, 288}, {352, 240}, {352, 264}, {320, 240}, {320, 180},
                      {240, 180}, {240, 135}, {208, 160}, {176, 144}, {176, 120},
                      {160, 120}, {160, 112}, {160, 90},  {128, 96}};
const Size kSetB[] = {{720, 576}, {720, 480}, {640, 480}, {640, 360}};
const Size kSetC[] = {{720, 576}, {720, 480}, {704, 576}, {704, 480}, {640, 480}, {640, 360},
                      {544, 576}, {544, 480}, {480, 576}, {480, 480}, {480, 360}, {472, 360},
                      {480, 270}, {480, 288}, {352, 576}, {352, 480}, {352, 288}, {352, 240},
                      {320, 240}, {320, 180}, {240, 180}, {208, 160}, {176, 144}, {176, 120},
                      {160, 120}, {160, 112}, {160, 90},  {128, 96}};
const Size kSetD[] = {{1920, 1080}, {1920, 1152}, {1920, 540}, {1280, 720}};

// Level classes of the small (set A) pictures; 0 means "try the larger sets".
int small_picture_class(const psi_info* psi, uint32_t v, uint32_t a)
{
    if (v <= 128000 && a <= 256000) return psi->framerate == 15.0f ? 1 : 2;
    if (a <= 520000) return 5;
    if (a <= 540000) return 6;
    if (v <= 384000 && a <= 600000)
        return (psi->videoWidth == 320 && psi->videoHeight == 240) ? 3 : 4;
    if (a <= 940000) return 9;
    if (a <= 1300000) return 7;
    if (v <= 2000000 && a <= 3000000) return 8;
    return 0;
}

int audio_class(uint32_t codec)
{
    if (codec == DlnaAudioCodec_eAc3) return 18;
    if (codec == DlnaAudioCodec_eAc3Plus) return 19;
    return 1;
}

}  // namespace

extern "C" int avc_get_profile(const psi_info* psi)
{
    uint32_t v = psi->vbitrate;
    uint32_t a = psi->avgBitrate;
    uint32_t w = psi->videoWidth;
    uint32_t h = psi->videoHeight;
    if (dmsprofile::size_in(kSetA, w, h)) {
        if (int level = small_picture_class(psi, v, a)) return level;
    }
    if (v <= 4000000 && dmsprofile::size_in(kSetB, w, h)) return 11;
    if (v <= 10000000 && dmsprofile::size_in(kSetC, w, h)) return 12;
    if (dmsprofile::size_in(kSetD, w, h)) return 13;
    if (w == 720 || w == 1280 || w == 1920) return 13;
    if (h == 480 || h == 720 || h == 1080) return 13;
    DMS_MSG("avc_get_profile: invalid avc profile returned\n");
    return 0;
}

extern "C" dlna_profile* get_avc_profile(uint32_t container, int level_class, int audio_class)
{
    for (const AvcRow* row = kAvcMap; row->profile; ++row)
        if (row->container == container && row->level == level_class && row->audio == audio_class)
            return row->profile;
    return nullptr;
}

extern "C" dlna_profile* get_profile_avc(psi_info* psi)
{
    uint32_t container = dmsprofile::table_container(psi);
    // The video rate is derived only from a known total, and never wraps below 0.
    if (psi->vbitrate == 0 && psi->avgBitrate > 0)
        psi->vbitrate = psi->abitrate == 0 ? psi->avgBitrate
                        : psi->avgBitrate > psi->abitrate ? psi->avgBitrate - psi->abitrate
                                                          : 0;
    dlna_profile* profile = nullptr;
    if (int level = avc_get_profile(psi))
        profile = get_avc_profile(container, level, audio_class(psi->audioCodec));
    if (!profile)
        DMS_MSG("get_profile_avc(): AVC profile is not supported for this container type(%d)!!!\n",
                psi->mpegType);
    return profile;
}
