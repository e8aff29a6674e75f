package com.kovadne.lumisonde.storage;

/** Kind of a credential-store failure. */
public enum JniStorageErrorType {
    /** Any failure not listed below, including a request that could not be built (code -1). */
    GENERIC_ERROR,
    /** No stored item matches the three strings (code -25300). */
    NOT_FOUND,
    /** Never reported by the credential store. */
    RESERVED,
    /** The credential store refused access: locked (-25293) or a dismissed prompt (-128). */
    ACCESS_DENIED,
}
