#pragma once
// Forward declarations of the DICOM toolkit's types, so that headers that only
// pass them by reference or pointer need not include the toolkit's own (heavy)
// headers.

class DcmDataset;
class DcmElement;
class DcmFileFormat;
class DcmItem;
class DcmMetaInfo;
class DcmRepresentationParameter;
class DcmTagKey;
class DcmTransportConnection;
class OFCondition;
struct T_ASC_Association;
struct T_ASC_Network;
struct T_DIMSE_StoreProgress;
