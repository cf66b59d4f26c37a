// The English user-interface texts of both programs, by string id (the same
// ids as the Japanese table). Texts ending in "Maximum: " or a number in
// brackets are completed by the caller.

#include "common/kvResTable.h"

namespace {

// Each row pairs a string id with its English text. The ids run in ascending order but with gaps,
// in blocks of hundreds (1001–1002, 1051–1097, 1101–1105, 1151–1159, 1201–1207, 1301, 1401–1428),
// so an id cannot be turned into a row position by subtracting a base. Texts broken over several
// lines are single strings: adjacent u"" literals are joined by the compiler. "\n" marks a line
// break inside a text. Several error texts end with their own id in brackets, such as "(1066)".
// Row 1081 is the text the transfer scheduler shows for a row that got no transfer.
const kvres::Row kRows[] = {
    {1001, u"Files or folders that may not be uploaded were added."},
    {1002, u"The forbidden files are listed below."},
    {1051, u"Do you want to quit Wendmoor?"},
    {1052, u"Some entries are still transferring or have failed. Cancel them and quit Wendmoor?"},
    {1053, u"The message download was cancelled."},
    {1054, u"The download was stopped because the disk is full."},
    {1055, u"This upload is already running."},
    {1061, u"The number of file and folder entries exceeds the limit.  Maximum: "},
    {1062, u"The total size of the files and folders exceeds the limit.  Maximum: "},
    {1063,
     u"The file and folder entries are still being counted.\nPlease upload when counting has "
     u"finished."},
    {1064,
     u"The path of the chosen file or folder is too long, or it is neither a file nor a folder. "
     u"The file or "
     u"folder may no longer exist."},
    {1065, u"The path of the chosen file or folder is empty."},
    {1066,
     u"While a folder was being read, a file path was too long or could not be accessed. (1066)"},
    {1067, u"Unexpected exception: the download target is not set correctly. (1067)"},
    {1068,
     u"The path of the chosen file or folder is too long. At most 235 characters are allowed."},
    {1069, u"Access to the folder was denied. The operation stops."},
    {1070, u"No file or folder was chosen."},
    {1071, u"The longest file or folder path that can be handled was exceeded."},
    {1072,
     u"This file is in use by another program. Do you want to continue?\n[Note] If a file changes "
     u"during the "
     u"transfer, the transfer may fail or the file may arrive in an unexpected state."},
    {1073,
     u"The link with Wendmoor was interrupted. The browser may have been reloaded, or Wendmoor may "
     u"have been "
     u"stopped.\n\n[Note] Please close the browser and start the operation again."},
    {1074, u"The file name or path is longer than Tessaro can upload."},
    {1075, u"The file or folder could not be opened."},
    {1076, u"The total number of files exceeds the limit.  Maximum: "},
    {1077, u"Browse"},
    {1078, u"Delete"},
    {1079, u"Register as attachments"},
    {1080, u"A communication error occurred while exchanging parameters with the server."},
    {1081, u"An unexpected error occurred while exchanging parameters with the server."},
    {1082, u"An unexpected parameter reply was received from the server."},
    {1083,
     u"An unexpected error occurred while the parameter reply from the server was processed."},
    {1084, u"The server is busy. Please try again later."},
    {1085,
     u"The request failed because an unknown value or format was found in the parameter request."},
    {1086,
     u"The request failed because the server found an invalid state while processing the parameter "
     u"request."},
    {1087, u"This version of the application may not be used."},
    {1088, u"This version of the application is not recommended."},
    {1089, u"The sent attachments could not be accepted."},
    {1090, u"The upload session was not found."},
    {1091, u"The download session was not found."},
    {1092, u"The session for attaching files was not found."},
    {1093, u"The attachments are already fixed; no more files can be attached."},
    {1094, u"The file upload has already been processed and cannot be requested again."},
    {1095, u"The file download has already been processed and cannot be requested again."},
    {1096, u"Processing stopped because the signature check of the request failed."},
    {1097, u"The attachment application is already running."},
    {1101, u"The path duplicates an existing entry."},
    {1102, u"Do you want to delete the selected entry?"},
    {1103, u"There is not enough free disk space."},
    {1104, u"Do you want to stop the selected entry?"},
    {1105, u"The name is the same as that of an existing entry."},
    {1151,
     u"Unexpected exception: the inter-process channel could not be opened for reading. (1151)"},
    {1152, u"Unexpected exception: the interlock could not be acquired. (1152)"},
    {1153, u"Unexpected exception: IPC received an unknown code.  (1153)"},
    {1154, u"Unexpected exception: IPC detected an abnormal state.[921 SEND_FILE_NG] (1154)"},
    {1155, u"Unexpected exception: IPC detected an abnormal state. [922 SEND_FILE_NG] (1155)"},
    {1156, u"Unexpected exception: IPC detected an abnormal state. [923 ADD_SEND_EXIT_NG] (1156)"},
    {1157,
     u"Unexpected exception: IPC detected an abnormal state. [941 RECV_MSG_NG(MultiMessageMode)] "
     u"(1157)"},
    {1158,
     u"Unexpected exception: IPC detected an abnormal state. [942 RECV_MSG_NG(SingleMessageMode)] "
     u"(1158)"},
    {1159, u"Unexpected exception: IPC detected an abnormal state. [943 RECV_MSG_NG] (1159)"},
    {1201, u"Unexpected exception: initialising the control failed. (1201)"},
    {1202, u"Unexpected exception: initialising the log failed. (1202)"},
    {1203, u"Unexpected exception: initialising the resource library failed. (1203)"},
    {1204, u"Unexpected exception: the settings could not be opened. (1204)"},
    {1205, u"Unexpected exception: the size of a setting could not be read. (1205)"},
    {1206, u"Unexpected exception: the value of a setting could not be read. (1206)"},
    {1207, u"Unexpected exception: Wendmoor could not be started. (1207)"},
    {1301, u"File access failed."},
    {1401, u"The file/folder upload request failed."},
    {1402, u"Transferring the upload data failed."},
    {1403, u"Committing the upload failed."},
    {1404, u"The file/folder download request failed."},
    {1405, u"Transferring the download data failed."},
    {1406, u"Committing the download failed."},
    {1407, u"Invalid parameters were received."},
    {1408, u"The server answered with an error."},
    {1409,
     u"Data of a size different from the planned upload size was sent. Files in the folder may "
     u"have changed "
     u"during the upload."},
    {1410,
     u"Data of a size different from the planned download size was received. Files in the folder "
     u"may have "
     u"changed during the download."},
    {1411,
     u"The folder to save to could not be created because the limit of numbered duplicates was "
     u"exceeded."},
    {1412, u"The link with Wendmoor "},
    {1413,
     u"The folder to save to could not be created because there is no permission to create "
     u"folders."},
    {1414, u"The following files and folders were skipped because they could not be opened."},
    {1415, u"The following files and folders were skipped because they could not be saved."},
    {1416, u"The folder to save to could not be created because the folder path is too long."},
    {1417, u"Creating the folder to save to failed."},
    {1418, u"The transfer was stopped because proxy authentication was cancelled or failed."},
    {1419, u"Creating the temporary folder failed."},
    {1420,
     u"The temporary folder could not be created because the limit of numbered duplicates was "
     u"exceeded."},
    {1421, u"The temporary folder could not be created because the folder path is too long."},
    {1422,
     u"The temporary folder could not be created because there is no permission to create "
     u"folders."},
    {1423, u"Moving the temporary folder to the folder to save to failed."},
    {1424,
     u"Moving the temporary folder to the folder to save to failed because the limit of numbered "
     u"duplicates "
     u"was exceeded."},
    {1425,
     u"Moving the temporary folder to the folder to save to failed because the folder path is too "
     u"long."},
    {1426,
     u"Moving the temporary folder to the folder to save to failed because there is no permission "
     u"to create "
     u"folders."},
    {1427, u"See the details for where the files and folders are stored."},
    {1428, u"Other folders and files were skipped as well."},
};

}  // namespace

// kRows sits in the unnamed namespace, so no other file can reach these rows except through the
// lookup this macro defines from it.
KVRES_DEFINE_LOOKUP(kRows)
