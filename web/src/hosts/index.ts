// Virtual hosts for every page: the persona catalogue, its tables and label functions. The two
// pages load from their own modules (HostListPage, HostEditorPage).
export * from './persona';
