declare module 'virtual:quorl-messages/*' {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const catalog: Record<string, any>;
  export default catalog;
}
