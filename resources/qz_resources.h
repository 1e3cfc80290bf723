// Identifiers of the module's resources: the dialogs of the parameter-set bar
// and of the property pages, their controls, and the string table. Shared by
// the resource script and the C++ code, so plain macros only.
#pragma once

// ---- dialogs -------------------------------------------------------------------
#define IDD_PARAMETER_BAR 101
#define IDD_IMAGE_PROCESS_PAGE 102
#define IDD_EXPOSURE_PAGE 103
#define IDD_OUTPUT_MODE_PAGE 104
#define IDD_DEVICE_PIN_PAGE 105
#define IDD_ROI_PIN_PAGE 106

// ---- strings -------------------------------------------------------------------
#define IDS_TITLE_IMAGE_PROCESS 107
#define IDS_TITLE_EXPOSURE 108
#define IDS_TITLE_OUTPUT_MODE 109
#define IDS_TITLE_DEVICE 110
#define IDS_TITLE_RESOLUTION 111
#define IDS_FRAME_CAPTION 112
#define IDS_MODE_CONTINUOUS 113
#define IDS_MODE_SOFTWARE_TRIGGER 114
#define IDS_MODE_HARDWARE_TRIGGER 115
#define IDS_COMPANY 116
#define IDS_MODEL_UNKNOWN 117
#define IDS_NO_DEVICE 118

// ---- parameter-set bar (dialog 101) ----------------------------------------------
#define IDC_SET_A 1001
#define IDC_SET_B 1002
#define IDC_SET_C 1003
#define IDC_SET_D 1004
#define IDC_SET_SAVE 1005
#define IDC_SET_DEFAULTS 1006

// ---- image processing page (dialog 102) ------------------------------------------
#define IDC_WHITE_BALANCE 1007
#define IDC_RED_GAIN 1008
#define IDC_RED_GAIN_LABEL 1009
#define IDC_GREEN_GAIN 1010
#define IDC_GREEN_GAIN_LABEL 1011
#define IDC_BLUE_GAIN 1012
#define IDC_BLUE_GAIN_LABEL 1013
#define IDC_GAMMA 1014
#define IDC_GAMMA_LABEL 1015
#define IDC_CONTRAST 1016
#define IDC_CONTRAST_LABEL 1017
#define IDC_SATURATION_ON 1018
#define IDC_SATURATION 1019
#define IDC_SATURATION_LABEL 1020
#define IDC_FLIP_HORIZONTAL 1021
#define IDC_FLIP_VERTICAL 1022
#define IDC_GREY_OUTPUT 1023
#define IDC_NEGATIVE 1024
#define IDC_SPEED_LEVEL 1025
#define IDC_FRAME_RATE 1026

// ---- exposure page (dialog 103) ----------------------------------------------------
#define IDC_AUTO_EXPOSURE 1027
#define IDC_AE_TARGET 1028
#define IDC_AE_TARGET_LABEL 1029
#define IDC_MONO_GAIN 1030
#define IDC_MONO_GAIN_LABEL 1031
#define IDC_EXPOSURE_TIME 1032
#define IDC_EXPOSURE_TIME_LABEL 1033

// ---- output mode page (dialog 104) -------------------------------------------------
#define IDC_ACQUISITION_MODE 1034
#define IDC_TRIGGER_ONCE 1035
#define IDC_FRAMES_PER_TRIGGER 1036
#define IDC_FRAMES_PER_TRIGGER_SPIN 1037

// ---- device page (dialog 105) ------------------------------------------------------
#define IDC_CAMERA_LIST 1039
#define IDC_MODEL 1040
#define IDC_COMPANY 1041
#define IDC_SERIAL_NUMBER 1042

// ---- resolution page (dialog 106) --------------------------------------------------
#define IDC_PRESET_MODE 1043
#define IDC_WINDOW_MODE 1044
#define IDC_PRESET_LIST 1045
#define IDC_ROI_X 1046
#define IDC_ROI_X_EDIT 1047
#define IDC_ROI_Y 1048
#define IDC_ROI_Y_EDIT 1049
#define IDC_ROI_WIDTH 1050
#define IDC_ROI_WIDTH_EDIT 1051
#define IDC_ROI_HEIGHT 1052
#define IDC_ROI_HEIGHT_EDIT 1053
#define IDC_ROI_SET 1054
#define IDC_ROI_MAXIMISE 1055
#define IDC_SHOWN_X 1056
#define IDC_SHOWN_WIDTH 1057
#define IDC_SHOWN_Y 1058
#define IDC_SHOWN_HEIGHT 1059

