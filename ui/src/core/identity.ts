// Who the application is: the build's identity, written by CMake (build_identity.json) and put in
// by Vite, so the page and the backend read one source.
export interface BuildIdentity {
  productName: string;
  version: string;
  identifier: string;
  urlScheme: string;
  appProgram: string;
  serverProgram: string;
}

declare const __DZ_IDENTITY__: BuildIdentity;

export const identity: BuildIdentity = __DZ_IDENTITY__;
